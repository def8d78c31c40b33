// The device tool's error lines in plain words: one sentence saying what happened and
// what to do, the tool's own text kept for a "Details" disclosure. A text the table
// does not know is shown as it is.
import { el } from "./dom.js";

// [what the tool's text contains (lower case), the sentence]. First match wins, so
// longer, more specific texts come before the short ones they contain.
const PLAIN = [
  ["device is not connected", "The phone is not connected. Plug it in with a USB cable and unlock it."],
  ["no device connected", "No phone is connected. Plug the iPhone in with a USB cable and unlock it."],
  ["device is not paired", "The phone does not trust this computer yet. Unlock it and tap “Trust”."],
  ["does not trust this computer", "The phone does not trust this computer yet. Unlock it and tap “Trust”."],
  ["no longer accepts this computer's pairing record",
    "The phone no longer trusts this computer. Unplug it, plug it in again, unlock it and tap “Trust”."],
  ["does not recognize this computer's pairing record",
    "The phone no longer trusts this computer. Unplug it, plug it in again, unlock it and tap “Trust”."],
  ["user refused to trust this computer",
    "The phone refused to trust this computer. Unplug it, plug it in again and tap “Trust” this time."],
  ["waiting for user dialog approval", "The phone is asking whether to trust this computer. Unlock it and tap “Trust”."],
  ["pairing dialog response pending", "The phone is asking whether to trust this computer. Unlock it and tap “Trust”."],
  ["answer the trust dialog", "The phone is asking whether to trust this computer. Unlock it and tap “Trust”."],
  ["device is password protected", "The phone is locked. Unlock it and try again."],
  ["unlock the device with its passcode", "The phone is locked. Unlock it and try again."],
  // The engine's own words, which carry the steps the checklist shows.
  ["developer mode is off", "Developer Mode is off on the phone: turn it on as the checklist says."],
  ["did not reveal the developer mode setting",
    "The phone did not show the Developer Mode switch. Unlock it and try again; if it still does not show, unplug the phone, plug it in again and retry."],
  ["did not answer within",
    "The device tool did not answer. Unplug the phone, plug it in again, unlock it and try again."],
  ["developer mode is disabled",
    "Developer Mode is off on the phone. Turn it on in Settings → Privacy & Security → Developer Mode, let the phone restart, then try again."],
  ["unable to connect to tunneld",
    "The tunnel to the phone is not running, and starting it needs administrator rights. Start Qorl with sudo ./nimbret app (or press “Enable teleport” in the desktop window)."],
  ["needs root",
    "Teleport needs administrator rights for this phone. Start Qorl with sudo ./nimbret app (or press “Enable teleport” in the desktop window)."],
  ["failed to connect to usbmuxd",
    "The computer's USB phone service (usbmuxd) is not running. Start it (on Linux: sudo systemctl start usbmuxd), then plug the phone in again."],
  ["could not connect to usbmuxd",
    "The computer's USB phone service (usbmuxd) is not running. Start it (on Linux: sudo systemctl start usbmuxd), then plug the phone in again."],
  ["refused to start the service",
    "The phone did not start its developer service. Unlock it, check that Developer Mode is on, and try again; if it keeps failing, restart the phone."],
  ["failed to start:",
    "The phone did not start its developer service. Unlock it, check that Developer Mode is on, and try again; if it keeps failing, restart the phone."],
  ["failed to start service",
    "The phone did not start its developer service. Unlock it, check that Developer Mode is on, and try again; if it keeps failing, restart the phone."],
  ["given image was already mounted", "The developer image was already mounted: nothing more to do."],
  ["image is already mounted", "The developer image was already mounted: nothing more to do."],
  ["not enough disk space", "The phone has too little free storage for the developer image. Free some space on it and try again."],
  ["no trusted iphone connected", "No trusted iPhone is connected. Plug it in with a USB cable, unlock it and tap “Trust”."],
  // Any other failed mount: what usually helps, in order.
  ["mount failed",
    "The developer image could not be mounted. Unlock the phone and keep it unlocked, check that Developer Mode is on (Settings → Privacy & Security → Developer Mode), unplug the phone and plug it in again, then press “Warm up” again."],
];

// {sentence, details}: details is the tool's text when the sentence replaces it, null
// when the text is shown as it is.
function explain(text) {
  const raw = String(text == null ? "" : text);
  const lower = raw.toLowerCase();
  for (const [needle, sentence] of PLAIN) {
    if (lower.includes(needle)) return { sentence: sentence, details: raw };
  }
  return { sentence: raw, details: null };
}

// The sentence, then the tool's text under "Details" when there is one: nodes to
// append to a line. prefix goes before the sentence ("The device tool failed: ").
function nodes(text, prefix) {
  const e = explain(text);
  const out = [(prefix || "") + e.sentence];
  if (e.details !== null) {
    out.push(el("details", { class: "details" }, el("summary", {}, "Details"), el("code", {}, e.details)));
  }
  return out;
}

// Fills a result line from r ({text, good} or null): a failure in plain words. An
// unchanged line is left alone, so an opened "Details" stays open across polls.
function fill(line, r) {
  const key = r ? (r.good ? "ok:" : "bad:") + r.text : "";
  if (line.dataset.shown === key) return;
  line.dataset.shown = key;
  if (!r) {
    line.replaceChildren();
    line.className = "result";
    return;
  }
  line.replaceChildren(...(r.good ? [r.text] : nodes(r.text)));
  line.className = "result " + (r.good ? "ok" : "bad");
}

export { explain, nodes, fill };
