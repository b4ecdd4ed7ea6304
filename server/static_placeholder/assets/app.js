// Stand-in for the built web console: shows the server's health from the status endpoint.
const app = document.getElementById('app');
fetch('/api/status')
  .then((r) => r.json())
  .then((s) => {
    const p = document.createElement('p');
    p.textContent = `${s.data.app.name} ${s.data.app.version}: ${s.data.status}, up ${s.data.uptime}`;
    app.appendChild(p);
  })
  .catch(() => {});
