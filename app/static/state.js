// What the page knows, in one place, and what it shows, drawn from that alone. The
// facts are the service's latest answers (status, the phone's details, the held
// location), whether the service answers at all, whether an operation runs and the
// results of the last ones. view() turns them into every line the page shows, so no
// line outlives the fact it was drawn from: a tunnel error goes once the tunnel is up,
// a "service went away" once it is back, every ✓ while it is away.
import { available as inWindow } from "./bridge.js";
import { listeners } from "./dom.js";
import { explain } from "./errors.js";

// What the device library says when there is simply no phone: not a failure.
const NO_PHONE = ["No device connected", "Device is not connected"];
// What it says while the phone shows its Trust prompt.
const TRUST_PROMPT = /pairing dialog response pending|waiting for user dialog approval|not paired/i;

const facts = {
  online: null, // null until the first answer, then whether the service answers
  status: null, // the last /api/status reply
  device: null, // the last /api/device reply
  deviceFor: null, // phones(status) when that reply was asked for
  location: null, // the last /api/location reply ({state: "none"} when the service has none)
  busy: false, // an operation (warm-up, teleport, going back) runs
  pin: null, // {lat, lng} once chosen
  results: {}, // name -> {text, good, lost}: the last operation's answer per result line
};
const changed = listeners();

// The phones a status lists, as one text: details read for another list are stale.
function phones(s) {
  return s ? JSON.stringify([s.cli, s.devices, s.primary]) : "";
}

function step(state, text, fix) {
  return { state: state, text: text, fix: state === "ok" ? "" : fix || "" };
}

function pad(n) {
  return (n < 10 ? "0" : "") + n;
}

// "10:42" in the page's own time zone, or "" when since is not a time.
function clock(since) {
  const d = new Date(since);
  return isNaN(d.getTime()) ? "" : pad(d.getHours()) + ":" + pad(d.getMinutes());
}

function point(lat, lng) {
  return lat.toFixed(5) + ", " + lng.toFixed(5);
}

// The device tool's failure text, or null: the library answers with an error that
// is neither "no phone" nor a Trust prompt, or it sees a phone the tool does not list.
function toolFailure(s, d) {
  if (!d || !s || !s.cli) return null;
  if (!d.connected && d.error && !NO_PHONE.includes(d.error) && !TRUST_PROMPT.test(d.error)) return d.error;
  if (d.connected && (s.devices || []).length === 0) return "it lists no phone, although one is connected";
  return null;
}

const READY_SLOW = { text: "Ready — the first teleport takes a few seconds", kind: "ok" };
// What only the person can do when Developer Mode is off.
const DEVELOPER_MODE_STEPS = "On the iPhone: Settings → Privacy & Security → Developer Mode → on, then “Restart”. " +
  "After the restart, unlock it and tap “Turn On”; the warm-up then starts by itself. " +
  "No such switch in Settings? Press “Show Developer Mode on the iPhone” below.";

// The badge: one phrase saying what a person can do now.
function badge(s, failure, trust, warm) {
  if (!s.cli) return { text: "Device tool missing", kind: "no" };
  if (failure) return { text: "Device tool failed", kind: "no" };
  if (s.ready) return { text: "Ready", kind: "ok" };
  if (trust) return { text: "Waiting for “Trust” on the phone", kind: "wait" };
  if (!s.primary) return { text: "No phone connected", kind: "no" };
  if (s.developer_mode === false && !failure) return { text: "Turn on Developer Mode on the phone", kind: "no" };
  if (warm && !warm.good) return { text: "The phone needs a step first — see below", kind: "no" };
  if (canTeleport(s, failure)) return READY_SLOW;
  return { text: "Needs administrator rights", kind: "no" };
}

function steps(s, failure, bridge, mountFix) {
  const out = [];
  if (!s.cli && s.cli_refused) {
    // Running as administrator, the service refused a toolkit that others can change.
    out.push(step("no", "Device tool not used as administrator", String(s.cli_refused)));
  } else {
    out.push(step(s.cli ? "ok" : "no", s.cli ? "Device tool found" : "Device tool not found",
      "Install the toolkit: python3 -m venv .venv && .venv/bin/pip install pymobiledevice3"));
  }
  const devices = Array.isArray(s.devices) ? s.devices : [];
  const p = s.primary;
  if (!s.cli) out.push(step("wait", "Phone: cannot look without the device tool"));
  else if (failure) out.push(step("no", "The device tool failed: " + explain(failure).sentence, ""));
  else if (p) out.push(step("ok", "Phone trusted: " + p.name + " (iOS " + p.ios + ")"));
  else if (devices.length > 0) out.push(step("no", "Phone found but not trusted yet", "Unlock the phone and tap “Trust” on “Trust This Computer?”."));
  else out.push(step("no", "No phone found", "Plug the iPhone in with a USB cable, unlock it and tap “Trust”."));

  const inProcess = s.access === "in-process" || s.needs_root === false;
  if (inProcess) {
    out.push(step("ok", "Administrator rights: not needed for this phone" + (p ? " (iOS " + p.ios + ")" : "")));
  } else if (!s.tunnel) {
    // Administrator rights matter only for starting the tunnel.
    out.push(step(s.root ? "ok" : "no", s.root ? "Running as administrator" : "Not running as administrator",
      bridge ? "Press “Enable teleport” below and approve once (once more after each update of Qorl)." : "Quit and start again with: sudo ./nimbret app"));
  }
  if (!inProcess && s.tunnel) {
    out.push(step("ok", "Tunnel up"));
  } else if (!inProcess && !p) {
    // Nothing to start a tunnel to: the warm-up would only say there is no phone.
    out.push(step("wait", "Tunnel: started once a trusted phone is connected"));
  } else if (!inProcess && !failure && s.developer_mode === false) {
    // The warm-up stops at Developer Mode before it starts the tunnel.
    out.push(step("wait", "Tunnel: started once Developer Mode is on"));
  } else if (!inProcess) {
    out.push(step("no", "Tunnel not up",
      s.root ? "“Warm up” starts it (this can take a minute)." : "The tunnel needs administrator rights (see above)."));
  }
  // Read at warm-up; null until then (and again once the phone left).
  const off = Boolean(p && !failure && s.developer_mode === false);
  if (off) {
    out.push(step("no", "Developer Mode is off on the phone", DEVELOPER_MODE_STEPS));
  } else if (p && !failure && s.developer_mode === true) {
    out.push(step("ok", "Developer Mode on"));
  }
  // The engine's mount flag outlives the phone: without one it says nothing.
  if (off && !s.mounted) {
    out.push(step("wait", "Developer image: mounted once Developer Mode is on"));
  } else if (p) {
    out.push(step(s.mounted ? "ok" : "no", s.mounted ? "Developer image mounted" : "Developer image not mounted yet",
      failure ? "" : mountFix));
  } else {
    out.push(step("wait", "Developer image: checked once a trusted phone is connected"));
  }
  out.push(readyStep(s, failure));
  return out;
}

// Whether a teleport would work now, warm-up included: a trusted phone the tool
// reaches, through the tunnel that is up or that this service may start.
function canTeleport(s, failure) {
  if (!s || !s.cli || !s.primary || failure) return false;
  if (s.developer_mode === false && !s.ready) return false;
  const inProcess = s.access === "in-process" || s.needs_root === false;
  return Boolean(s.ready || inProcess || s.tunnel || s.root);
}

// The last line: what a teleport would do now, in a person's words.
function readyStep(s, failure) {
  if (s.ready) return step("ok", "Ready to teleport");
  if (canTeleport(s, failure)) return step("ok", READY_SLOW.text);
  if (s.cli && s.primary && !failure && s.developer_mode === false) {
    return step("wait", "Teleport: possible once Developer Mode is on");
  }
  if (s.cli && s.primary && !failure) return step("no", "Teleport needs administrator rights first (see above)");
  return step("wait", "Teleport: possible once the steps above are done");
}

// What the image step asks for, after a warm-up that failed for a reason the person
// must deal with on the phone.
function mountAdvice(r) {
  const text = r && !r.good ? String(r.text).toLowerCase() : "";
  if (text.includes("developer mode is disabled")) {
    return "Turn on Developer Mode first: Settings → Privacy & Security → Developer Mode, then let the phone restart.";
  }
  if (text.includes("password protected")) return "Unlock the phone, then press “Warm up” again.";
  return "“Warm up” mounts it; tap “Allow” on the phone.";
}

// The phone card: {title, hint, error (tool text or null), facts ([name, value] pairs)}.
function card(f, d, failure) {
  const s = f.status;
  if (f.online === false) return { title: "Phone", hint: "Unknown while the service is away.", error: null, facts: [] };
  if (!s) return { title: "Looking for a phone…", hint: "", error: null, facts: [] };
  if (!s.cli) return { title: "No device tool", hint: "The phone can be read once the device tool is installed.", error: null, facts: [] };
  // A toolkit before 10 cannot reach iOS 17.4+ phones without administrator rights.
  const old = s.toolkit && !(parseInt(String(s.toolkit), 10) >= 10);
  const toolkit = s.toolkit
    ? [["Device tool", String(s.toolkit) + (old ? " — update it: .venv/bin/pip install -U pymobiledevice3" : "")]]
    : [];
  if (failure) return { title: "The device tool failed", hint: "", error: failure, facts: toolkit };
  const devices = Array.isArray(s.devices) ? s.devices : [];
  if (!s.primary && devices.length > 0) {
    const first = devices[0];
    return {
      title: first.name || "iPhone",
      hint: "Not trusted yet: unlock the phone and tap “Trust”. Its details show once it trusts this computer.",
      error: null,
      // An untrusting phone does not tell its version (the tool says "0").
      facts: (first.ios && first.ios !== "0" ? [["iOS", first.ios]] : []).concat(toolkit),
    };
  }
  if (!s.primary) {
    return {
      title: "No phone connected",
      hint: "Plug in the iPhone with a USB cable and unlock it.",
      error: d && !d.connected && d.error && !NO_PHONE.includes(d.error) ? d.error : null,
      facts: toolkit,
    };
  }
  if (!d || !d.connected) {
    return {
      title: s.primary.name || "iPhone",
      hint: d ? "" : "Reading the phone's details…",
      error: d && d.error ? d.error : null,
      facts: [["iOS", s.primary.ios]].concat(toolkit),
    };
  }
  let battery = null;
  if (typeof d.battery === "number") battery = d.battery + " %" + (d.charging ? " ⚡ charging" : "");
  const gb = (bytes) => (typeof bytes === "number" ? (bytes / 1e9).toFixed(1) + " GB" : "—");
  return {
    title: d.name || s.primary.name || "iPhone",
    hint: "",
    error: null,
    facts: [
      ["Model", d.model],
      ["iOS", d.ios ? d.ios + (d.build ? " (" + d.build + ")" : "") : null],
      ["Battery", battery],
      ["Storage", d.storage_total != null ? gb(d.storage_free) + " free of " + gb(d.storage_total) : null],
      ["Passcode", d.passcode === true ? "On" : d.passcode === false ? "Off" : null],
      ["UDID", d.udid],
    ].concat(toolkit),
  };
}

// {state, lat, lng, line}: the held point in words, or state "none".
function held(f) {
  const l = f.location;
  if (f.online !== true || !l || (l.state !== "holding" && l.state !== "ended") ||
      typeof l.lat !== "number" || typeof l.lng !== "number") {
    return { state: "none", lat: null, lng: null, since: null, line: "" };
  }
  const at = clock(l.since);
  const moving = l.route && (l.route.state === "playing" || l.route.state === "paused");
  const line = l.state !== "holding"
    ? "The phone went back to its real location: the hold ended" + (l.why ? " \u2014 " + l.why : "")
    : moving ? "On a route, now at " + point(l.lat, l.lng)
      : l.walk && typeof l.walk === "object" ? "Walking, now at " + point(l.lat, l.lng)
      : "Holding " + point(l.lat, l.lng) + (at ? " since " + at : "");
  return { state: l.state, lat: l.lat, lng: l.lng, since: l.since, line: line };
}

// A result line shows until what it reported has passed: "the service went away"
// until it is back, a failed warm-up until the phone is ready after all.
// The facts an answer is about: the phones listed and whether they were ready.
function about(f) {
  return phones(f.status) + (f.status && f.status.ready ? " ready" : "");
}

// A result line shows until what it reported has passed: "the service went away"
// until it is back; a failure until the phones or their readiness change (a "no
// trusted iPhone" goes once one trusts); a teleport's "Set to …" while the point is
// held, a "Cleared" while none is.
function result(f, name, ready) {
  const r = f.results[name];
  if (!r) return null;
  if (r.lost) return f.online === true ? null : r;
  if (f.online !== true) return null;
  if (!r.good && (r.about !== about(f) || (name === "warm" && ready))) return null;
  if (name === "move" && r.good) {
    const holding = Boolean(f.location && f.location.state === "holding");
    if (/^Cleared/.test(r.text) === holding) return null;
  }
  return r;
}

function view(f) {
  f = f || facts;
  const s = f.status;
  const online = f.online === true;
  const v = {
    online: f.online,
    steps: [],
    badge: { text: "Checking…", kind: "wait" },
    tunnelError: null,
    rootAction: false,
    ready: false,
    trustPrompt: false,
    phonePresent: false,
    card: null,
    held: held(f),
    results: {},
    route: null,
    canMove: false,
    canWarm: false,
    developerModeOff: false,
    warmByItself: false,
  };
  const device = s && f.deviceFor === phones(s) ? f.device : null;
  const failure = online && s ? toolFailure(s, device) : null;
  if (f.online === false) {
    v.badge = { text: "Reconnecting…", kind: "wait" };
    v.steps = [step("wait", "Waiting for the service to answer again")];
  } else if (s) {
    v.ready = Boolean(s.ready);
    const devices = Array.isArray(s.devices) ? s.devices : [];
    v.trustPrompt = Boolean(s.cli && !s.primary && devices.length > 0);
    const warm = result(f, "warm", v.ready);
    v.badge = badge(s, failure, v.trustPrompt, warm);
    v.steps = steps(s, failure, inWindow, mountAdvice(warm));
    const inProcess = s.access === "in-process" || s.needs_root === false;
    if (s.tunnel_error && !s.tunnel && !inProcess) v.tunnelError = String(s.tunnel_error);
    v.rootAction = !s.root && !s.tunnel && !inProcess;
    v.phonePresent = Boolean(s.primary) && !failure;
    v.developerModeOff = v.phonePresent && s.developer_mode === false && !s.ready;
    // A warm-up that can only succeed or tell something new: a trusted phone the tool
    // reaches, not ready, with no step left that only the person can do.
    v.warmByItself = online && !s.ready && canTeleport(s, failure);
  }
  v.card = card(f, device, failure);
  v.results.warm = result(f, "warm", v.ready);
  v.results.move = result(f, "move", v.ready);
  v.results.route = result(f, "route", v.ready);
  // The route the service plays (GET /api/location's "route"), while it answers.
  const l = f.location;
  v.route = online && l && l.route && typeof l.route === "object" && typeof l.route.state === "string" ? l.route : null;
  v.canMove = online && !f.busy;
  v.canWarm = online && !f.busy;
  // Something is on its way (the phone moving along a route too): the page asks again soon.
  v.pending = f.busy || v.trustPrompt || f.online === false || Boolean(v.route && v.route.state === "playing");
  return v;
}

function update(patch) {
  Object.assign(facts, patch);
  changed.emit(view());
}

// Records an operation's answer for result line name; lost when the service went away.
function setResult(name, text, good, lost) {
  const r = text ? { text: text, good: good, lost: Boolean(lost), about: about(facts) } : null;
  facts.results = Object.assign({}, facts.results, { [name]: r });
  changed.emit(view());
}

// fn(view) after every change of the facts.
const onChange = changed.add;

export { facts, update, setResult, view, phones, onChange };
