// Checks run inside a page; the results go back to the test as lines "ok <name>" or
// "FAIL <name>: <detail>" in the body of POST /report/<report name>.
var results = [];
function ok(name, cond, detail) {
  results.push((cond ? "ok " : "FAIL ") + name + (cond ? "" : ": " + (detail || "")));
}
function eq(name, got, want) {
  ok(name, got === want, "got " + JSON.stringify(got) + ", want " + JSON.stringify(want));
}
function throws(name, fn, message) {
  try {
    fn();
    ok(name, false, "did not throw");
  } catch (e) {
    eq(name, e && e.message, message);
  }
}
async function rejects(name, promise, message) {
  try {
    var value = await promise;
    ok(name, false, "fulfilled with " + JSON.stringify(value));
  } catch (e) {
    ok(name + " is Error", e instanceof Error, String(e));
    eq(name, e && e.message, message);
  }
}
// Resolves with "timeout" when promise has not settled within ms.
function settled_within(promise, ms) {
  return Promise.race([promise, new Promise(function(f) { setTimeout(function() { f("timeout"); }, ms); })]);
}
function report(name) {
  return fetch("/report/" + name, {method: "POST", body: results.join("\n")});
}
async function run_checks(name, body) {
  try {
    await body();
  } catch (e) {
    ok("no exception", false, String(e && e.stack || e));
  }
  await report(name);
}
