// Talking to the service: JSON requests and the texts of their replies, shared by the
// map page's modules and the panels.
import { asText } from "./dom.js";

// The service could not be reached at all (as opposed to an error reply), or the
// caller's signal cancelled the request.
class Unreachable extends Error {}

// {status, body}; body is null when the reply is not JSON. Throws Unreachable.
// timeoutMs, when given, ends a request whose reply has not begun by then.
async function request(path, options, timeoutMs) {
  const init = Object.assign({ cache: "no-store" }, options || {});
  let timer = null;
  if (timeoutMs) {
    const ctrl = new AbortController();
    init.signal = ctrl.signal;
    timer = setTimeout(() => ctrl.abort(), timeoutMs);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Unreachable(String(e));
  } finally {
    if (timer) clearTimeout(timer);
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    if (init.signal && init.signal.aborted) throw new Unreachable(String(e));
    body = null;
  }
  return { status: res.status, body: body };
}

function get(path, timeoutMs) {
  return request(path, null, timeoutMs);
}

// No time limit: a warm-up or a teleport can take minutes.
function post(path, payload, signal) {
  const init = { method: "POST" };
  if (payload !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(payload);
  }
  if (signal) init.signal = signal;
  return request(path, init);
}

// What the panels use: never throws; status 0 when the service could not be
// reached, -1 when signal cancelled the request.
async function settle(method, path, payload, signal) {
  try {
    return method === "GET" ? await get(path) : await post(path, payload, signal);
  } catch (e) {
    if (!(e instanceof Unreachable)) throw e;
    return { status: signal && signal.aborted ? -1 : 0, body: null };
  }
}

// What an engine reply says, for people: the envelope's message, else the refusal's detail.
function replyText(r) {
  if (r.body && typeof r.body.message === "string") return r.body.message;
  if (r.body && typeof r.body.detail === "string") return r.body.detail;
  return "Unexpected reply from the service (status " + r.status + ").";
}

// The failure text of a settled panel reply: the service's own "error" when there is one.
function failureText(reply) {
  if (reply.status === -1) return "Cancelled.";
  if (reply.status === 0) return "The Qorl service is not answering.";
  if (reply.body && reply.body.error !== undefined && reply.body.error !== null)
    return asText(reply.body.error);
  return "The request failed (HTTP " + reply.status + ").";
}

export { Unreachable, get, post, settle, replyText, failureText };
