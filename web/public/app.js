// Web client entry point: shows whether the coordinator answers.
const status = document.getElementById('status');

async function refresh() {
  try {
    const res = await fetch('/health', { cache: 'no-store' });
    const health = await res.json();
    status.textContent = `Coordinator ${health.status}: ${health.nodes_healthy}/${health.nodes_total} nodes healthy`;
  } catch (err) {
    status.textContent = `Coordinator unreachable: ${err.message}`;
  }
}

refresh();
setInterval(refresh, 5000);
