# Installs the locked npm packages when needed, then builds the console into OUT_DIR.
#   cmake -DNPM=npm -DNPX=npx -DSOURCE_DIR=console -DOUT_DIR=dist -DSTAMP=file -P build_console.cmake
set(modules ${SOURCE_DIR}/node_modules)
set(installed ${modules}/.kvt-npm-ci.stamp)

# Runs a command in SOURCE_DIR; stops the build, naming WHAT, when it fails.
function(run_or_fail what)
  execute_process(COMMAND ${ARGN}
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result})")
  endif()
endfunction()

if(NOT EXISTS ${installed} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${SOURCE_DIR}")
  run_or_fail("npm ci" ${NPM} ci --no-audit --no-fund)
  file(TOUCH ${installed})
endif()

run_or_fail("vite build" ${NPX} --no-install vite build --outDir ${OUT_DIR} --emptyOutDir)
file(TOUCH ${STAMP})
