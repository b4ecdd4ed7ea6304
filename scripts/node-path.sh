# Sourced by the set-up scripts: puts the Node.js that install-deps.sh fetched, if any, first on PATH.
for bin in "$(dirname "${BASH_SOURCE[0]}")"/../.tools/node/node_modules/node-linux-*/bin; do
  [[ -x "$bin/node" ]] && PATH="$(cd "$bin" && pwd):$PATH"
done
export PATH
