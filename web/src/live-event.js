// One message of the live feed as an event: the parsed object with a string "type", or
// null for anything else (a binary frame, text that is not JSON).
export function parseEvent(data) {
  if (typeof data !== 'string') return null;
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return null;
  }
  return msg && typeof msg.type === 'string' ? msg : null;
}
