"""The test pages of the end-to-end bridge runs. Every page reports what it saw with a POST to /report on its own
origin, so refused pages report too, then goes on to the next case's address (NEXT_BY_CASE, filled in by the
test as JSON)."""

PROBE = r"""<!doctype html>
<meta charset="utf-8">
<title>bridge probe</title>
<script>
const NEXT_BY_CASE = @NEXT_BY_CASE@;
(async () => {
  const params = new URLSearchParams(location.search);
  if (params.get('domain')) document.domain = params.get('domain');
  const bridge = window.__ERVO__;
  const report = {
    case: params.get('case'), href: location.href, top: window === window.top,
    hasBridge: typeof bridge === 'object' && bridge !== null,
    mode: bridge ? bridge.mode : null, results: {}
  };
  async function attempt(cmd, args) {
    try { return {ok: await bridge.invoke(cmd, args)}; }
    catch (e) { return typeof e === 'string' ? {err: e} : {thrown: String(e)}; }
  }
  if (report.hasBridge) {
    report.results.bench = await attempt('bench_report', {data: 'e2e ' + report.case});
    report.results.open = await attempt('open_external',
        {url: 'https://studio.test/app-login.html?from=' + report.case + ' with space'});
  }
  if (report.hasBridge && params.get('extra')) {
    report.results.updater = await attempt('plugin:updater|check', {});
    report.results.windowClose = await attempt('plugin:window|close', {});
    report.results.caseVariant = await attempt('Bench_report', {data: 'e2e case variant'});
    report.results.badArgs = await attempt('bench_report', {data: 5});
    report.results.bytes = await attempt('bench_report', new Uint8Array([1, 2]));
    report.results.openRefused = await attempt('open_external', {url: 'https://studio.test/app-login.html'});
    report.results.surrogateName = await attempt('bench_report\ud800', {data: 'e2e surrogate name'});
    report.results.surrogateData = await attempt('bench_report', {data: 'e2e x\ud800y'});
  }
  if (report.hasBridge && params.get('forge')) {
    window.__ervoTestForge('AAAAAAAAAAAAAAAAAAAA', 'bench_report');
    window.__ervoTestForge(null, 'bench_report');
    // Calls are handled in order: once this one is answered, the forged ones have been handled too.
    report.results.afterForge = await attempt('bench_report', {data: 'e2e after forge'});
    report.forgeAnswers = globalThis.__ervoTestForgeAnswers || 0;
  }
  if (!report.top) {
    try { report.parentBridge = typeof window.parent.__ERVO__; } catch (e) { report.parentBridge = 'blocked'; }
  }
  if (!report.top && params.get('callParent')) {
    try {
      report.parentCall = {ok: await window.parent.__ERVO__.invoke('bench_report', {data: 'e2e from ' + report.case})};
    } catch (e) {
      report.parentCall = typeof e === 'string' ? {err: e} : {thrown: e.name};
    }
  }
  const child = params.get('iframe');
  if (child) {
    const reported = new Promise(resolve => addEventListener('message', e => resolve(e.data)));
    const frame = document.createElement('iframe');
    frame.src = child;
    document.body.appendChild(frame);
    report.childSaid = await reported;
  }
  await fetch(location.origin + '/report', {method: 'POST', mode: 'no-cors', body: JSON.stringify(report)});
  if (!report.top) window.parent.postMessage('reported', '*');
  const next = NEXT_BY_CASE[report.case];
  if (next) location.href = next;
})();
</script>
<body></body>
"""

# Starts navigating to the site and keeps calling while the navigation is under way: a burst at once, then one
# awaited call after another until the document goes away, and a last burst while it is being unloaded. What it got
# back is sent with a beacon when the page is hidden.
RACE = r"""<!doctype html>
<meta charset="utf-8">
<title>bridge race</title>
<script>
(() => {
  const bridge = window.__ERVO__;
  const outcomes = [];
  const call = (cmd, args) => bridge.invoke(cmd, args).then(v => outcomes.push({ok: v}), e => outcomes.push({err: e}));
  let n = 0;
  const burst = count => { for (let i = 0; i < count; i++) call('bench_report', {data: 'race-' + n++}); };
  addEventListener('pagehide', () => {
    burst(50);
    call('open_external', {url: 'https://studio.test/app-login.html?race'});
    navigator.sendBeacon(location.origin + '/report',
        JSON.stringify({case: 'race_flood', href: location.href, sent: n, outcomes: outcomes}));
  });
  location.href = 'https://studio.test/landing.html?case=race_landing';
  burst(100);
  (async () => { for (;;) await call('bench_report', {data: 'race-' + n++}); })();
})();
</script>
"""


def probe_page(next_by_case):
    import json
    return PROBE.replace("@NEXT_BY_CASE@", json.dumps(next_by_case))
