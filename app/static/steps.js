// The "Ready to teleport?" card: the checklist drawn from each status reply, the
// readiness badge, the tunnel's error, the way to administrator rights (the launcher's
// "Enable teleport" inside the desktop window, the sudo hint in a plain browser) and
// the warm-up that starts the tunnel and mounts the developer image.
(function () {
  "use strict";

  const { el, byId } = window.qorlDom;
  const bridge = window.qorlBridge;
  const { post, replyText } = window.qorlApi;
  const status = window.qorlStatus;
  const work = window.qorlWork;
  const { show, LOST } = work;

  function step(state, text, fix) {
    const li = el("li", { class: state },
      el("span", { class: "mark", "aria-hidden": "true" }, state === "ok" ? "✓" : state === "no" ? "✗" : "…"),
      el("span", {}, text,
        el("span", { class: "sr-only" }, state === "ok" ? " (done)" : state === "no" ? " (missing)" : " (unknown)")));
    if (fix && state !== "ok") li.append(el("span", { class: "fix" }, fix));
    return li;
  }

  function rootFix() {
    return bridge.available
      ? "Press “Enable teleport” below and approve once."
      : "Quit and start again with: sudo ./nimbret app";
  }

  function render(s) {
    const items = [];
    items.push(
      step(s.cli ? "ok" : "no", s.cli ? "Device tool found" : "Device tool not found",
        "Install the toolkit: python3 -m venv .venv && .venv/bin/pip install pymobiledevice3")
    );
    const devices = Array.isArray(s.devices) ? s.devices : [];
    if (!s.cli) {
      items.push(step("wait", "Phone: cannot look without the device tool", ""));
    } else if (s.primary) {
      items.push(step("ok", "Phone trusted: " + s.primary.name + " (iOS " + s.primary.ios + ")", ""));
    } else if (devices.length > 0) {
      items.push(step("no", "Phone found but not trusted yet", "Unlock the phone and tap “Trust” on “Trust This Computer?”."));
    } else {
      items.push(step("no", "No phone found", "Plug the iPhone in with a USB cable, unlock it and tap “Trust”."));
    }
    items.push(step(s.root ? "ok" : "no", s.root ? "Running as administrator" : "Not running as administrator", rootFix()));
    items.push(
      step(s.tunnel ? "ok" : "no", s.tunnel ? "Tunnel up" : "Tunnel not up",
        s.root ? "“Warm up” starts it (this can take a minute)." : "The tunnel needs administrator rights (see above).")
    );
    items.push(
      step(s.mounted ? "ok" : "no", s.mounted ? "Developer image mounted" : "Developer image not mounted yet",
        "“Warm up” mounts it; tap “Allow” on the phone.")
    );
    items.push(step(s.ready ? "ok" : "no", s.ready ? "Ready to teleport" : "Not ready yet", ""));
    byId("steps").replaceChildren(...items);

    const badge = byId("ready-badge");
    badge.textContent = s.ready ? "Ready" : "Not ready";
    badge.className = "badge " + (s.ready ? "badge-ok" : "badge-no");

    const err = byId("tunnel-error");
    err.hidden = !s.tunnel_error;
    err.textContent = s.tunnel_error ? "Tunnel: " + s.tunnel_error : "";

    byId("root-action").hidden = Boolean(s.root);
    byId("enable-teleport").hidden = !bridge.available;
    byId("sudo-hint").hidden = bridge.available;
  }

  status.onStatus(render);

  byId("enable-teleport").addEventListener("click", async () => {
    const button = byId("enable-teleport");
    const note = byId("enable-status");
    button.disabled = true;
    note.textContent = "Waiting for administrator approval…";
    const ok = await bridge.enable_teleport();
    note.textContent = ok
      ? "Restarting the service as administrator…"
      : "Teleport was not enabled: the approval was declined or failed.";
    button.disabled = false;
    status.poll();
  });

  byId("warm").addEventListener("click", () => {
    show("warm-result", "", true);
    work.run("warm-progress", "warm-seconds", async () => {
      try {
        const r = await post("/api/ready");
        show("warm-result", replyText(r), r.status === 200);
      } catch (e) {
        show("warm-result", LOST, false);
      }
    });
  });

  work.onChange((busy) => {
    byId("warm").disabled = busy;
  });
})();
