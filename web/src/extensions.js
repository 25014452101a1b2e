// Places where other pages of the dashboard hook in: a link in the header's navigation and
// the alert flag of an agent's tile.

// Adds el (a link or button) to the header's navigation.
export function addNavLink(el) {
  document.getElementById('nav')?.append(el);
}

let alertingSink = null;
const early = new Map(); // flags set before the tiles exist

// Shows (on true) or clears the "Alerts" badge of agent id, and counts it for the
// "alerting" filter.
export function setAgentAlerting(id, on) {
  if (alertingSink) alertingSink(id, !!on);
  else early.set(id, !!on);
}

// For the page: fn(id, on) applies a flag.
export function onAlertingChange(fn) {
  alertingSink = fn;
  for (const [id, on] of early) fn(id, on);
  early.clear();
}
