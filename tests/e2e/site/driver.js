// Lets a test run scripts in this page: fetches them from the test site one
// at a time and reports what each returned or threw.
(function () {
  var base = window.__driverBase || '';
  var toasts = window.__toasts = [];
  new MutationObserver(function (changes) {
    changes.forEach(function (c) {
      c.addedNodes.forEach(function (n) {
        if (n.nodeType === 1 && n.style && n.style.position === 'fixed') toasts.push(n.innerHTML);
      });
    });
  }).observe(document.body, {childList: true});

  function report(id, result) {
    return fetch(base + '/report?kind=result-' + id, {method: 'POST', body: JSON.stringify(result)});
  }
  function poll() {
    fetch(base + '/next', {cache: 'no-store'}).then(function (r) {
      return r.status === 200 ? r.json() : null;
    }).then(function (job) {
      if (!job) return setTimeout(poll, 50);
      var run = new Function('return (async function () {' + job.code + '\n})();');
      Promise.resolve().then(run).then(function (value) {
        return report(job.id, {ok: true, value: value === undefined ? null : value});
      }, function (error) {
        return report(job.id, {ok: false, error: error instanceof Error ? error.message : error});
      }).then(poll, poll);
    }, function () { setTimeout(poll, 200); });
  }
  // Tells the test which page now takes its scripts.
  fetch(base + '/report?kind=driver', {method: 'POST', body: JSON.stringify({href: location.href})})
    .then(poll, poll);
})();
