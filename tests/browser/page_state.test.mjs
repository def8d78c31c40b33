// What the map page says in each state of the phone, the tool and the service: a
// table of scenarios driven through the simulator, each naming what the page must
// say and what it must not. Then the parts no single state shows: stale lines going
// once things recover, the tool's errors in plain words, polling, the small window,
// the keyboard and the dark theme.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { after, before, describe, test } from "node:test";
import { Service, TILE, TILE_URLS, inModule, launchBrowser } from "./map_support.mjs";

const DEMO = { udid: "00008110-001A2B3C4D5E6F70", name: "Demo iPhone", ios: "17.4.1" };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page on service with local tiles; patch(status) may change each status reply
// (what the service would say under another user or toolkit); console errors kept.
async function openPage(service, { patch = null, script = null, size = null, warmup = null } = {}) {
  const page = await browser.context.newPage();
  if (size) await page.setViewportSize(size);
  const problems = [];
  page.on("console", (m) => {
    // A service without the held-location route answers 404, which the browser logs.
    if (m.type() === "error" && !(service.locationMissing && /status of 404/.test(m.text()))) problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  if (patch) {
    await page.route("**/api/status", async (route) => {
      try {
        const response = await route.fetch();
        const json = await response.json();
        await route.fulfill({ response, json: patch(json) });
      } catch (e) {
        // the page was closed while a poll was on its way
      }
    });
  }
  if (script) await page.addInitScript(script);
  // The warm-up's answer, kept back until warmup() resolves.
  if (warmup) await page.route("**/api/ready", async (route) => {
    await warmup();
    await route.continue();
  });
  if (service.locationMissing === undefined) {
    service.locationMissing = (await fetch(service.base + "/api/location")).status === 404;
  }
  await page.goto(service.base + "/");
  return { page, problems };
}

// What the readiness card says: every step (folded away or not once ready), then the
// lines under it that are shown.
const checklist = (page) => page.evaluate(() => {
  const shown = ["#ready-badge", "#tunnel-error", "#root-action"].map((sel) => document.querySelector(sel))
    .filter((n) => n.offsetParent !== null).map((n) => n.innerText);
  return [...document.querySelectorAll("#steps li")].map((li) => li.textContent).concat(shown).join("\n");
});
const phoneCard = (page) => page.locator("#phone").innerText();

function sayings(text, says, never, where) {
  for (const s of says) assert.ok(text.includes(s), `${where} should say "${s}":\n${text}`);
  for (const s of never) assert.ok(!text.includes(s), `${where} should not say "${s}":\n${text}`);
}

// Waits until fn() (text) includes every one of says; returns the last text.
async function until(page, fn, says) {
  let text = "";
  for (let i = 0; i < 200; i++) {
    text = await fn(page);
    if (says.every((s) => text.includes(s))) return text;
    await page.waitForTimeout(100);
  }
  return text;
}

const ROOTLESS = (s) => Object.assign(s, { root: false });

// name, the simulated phones and tools, whether to warm up first, a patch of the
// status, then what the checklist and the phone card say and never say.
const SCENARIOS = [
  {
    // The page warms up by itself; these are the lines while it does.
    name: "a trusted phone, while it warms up",
    scenario: {},
    holdWarmup: true,
    checks: ["Phone trusted: Demo iPhone (iOS 17.4.1)", "Running as administrator", "Tunnel not up", "Developer image not mounted yet"],
    checksNever: ["No phone found", "Ready to teleport", "failed"],
    card: ["Demo iPhone", "82 %", "53.7 GB free of 128.0 GB"],
    cardNever: ["No phone connected", "failed"],
  },
  {
    name: "no phone at all",
    scenario: { phones: [] },
    checks: ["No phone found", "Developer image: checked once a trusted phone is connected"],
    checksNever: ["Developer image mounted", "Phone trusted", "failed"],
    card: ["No phone connected"],
    cardNever: ["82 %", "Demo iPhone", "Details"],
  },
  {
    name: "a phone that does not trust this computer yet",
    scenario: { phones: [{ ...DEMO, trusted: false }] },
    checks: ["Phone found but not trusted yet", "tap “Trust”"],
    checksNever: ["Phone trusted:", "Developer image mounted", "No phone found"],
    card: ["Not trusted yet"],
    cardNever: ["Battery", "Storage", "82 %", "GB free"],
  },
  {
    name: "the device tool fails while the phone is plugged in",
    scenario: { list: { exit: 1, stdout: "" } },
    checks: ["The device tool failed:"],
    checksNever: ["No phone found", "Phone trusted", "Developer image mounted"],
    card: ["The device tool failed"],
    cardNever: ["82 %", "GB free", "No phone connected"],
  },
  {
    name: "an ordinary user before the tunnel is up",
    scenario: {},
    patch: ROOTLESS,
    checks: ["Not running as administrator", "Tunnel not up"],
    checksNever: ["Running as administrator ", "Administrator rights: not needed"],
    card: ["82 %"],
    cardNever: [],
    rootAction: true,
  },
  {
    name: "an ordinary user once the tunnel is up",
    scenario: { tunnel_delay: 0 },
    warm: true,
    patch: ROOTLESS,
    checks: ["Tunnel up", "Developer image mounted", "Ready to teleport"],
    checksNever: ["administrator", "Tunnel:", "sudo"],
    card: ["82 %"],
    cardNever: [],
    rootAction: false,
  },
  {
    name: "an old tunnel failure once the tunnel is up",
    scenario: { tunnel_delay: 0 },
    warm: true,
    patch: (s) => Object.assign(s, { tunnel_error: "needs root \u2014 launch with: sudo ./nimbret app" }),
    checks: ["Ready to teleport"],
    checksNever: ["Tunnel:", "needs root", "administrator rights"],
    card: ["82 %"],
    cardNever: [],
  },
  {
    name: "a tunnel failure while the tunnel is down",
    scenario: {},
    patch: (s) => Object.assign(ROOTLESS(s), { tunnel_error: "needs root \u2014 launch with: sudo ./nimbret app" }),
    checks: ["Tunnel: Teleport needs administrator rights for this phone.", "Details"],
    checksNever: ["Ready to teleport"],
    card: ["82 %"],
    cardNever: [],
    rootAction: true,
  },
  {
    name: "a phone that needs no administrator rights, with the toolkit's version",
    scenario: {},
    patch: (s) => Object.assign(ROOTLESS(s), { access: "in-process", needs_root: false, toolkit: "10.1.0" }),
    checks: ["Administrator rights: not needed for this phone (iOS 17.4.1)"],
    checksNever: ["Not running as administrator", "Tunnel not up", "sudo"],
    card: ["Device tool", "10.1.0", "82 %"],
    cardNever: ["update it"],
    rootAction: false,
  },
  {
    name: "a phone that needs administrator rights, said by the service",
    scenario: {},
    patch: (s) => Object.assign(ROOTLESS(s), { access: "tunnel-daemon", needs_root: true, toolkit: "9.8.0" }),
    checks: ["Not running as administrator", "Tunnel not up"],
    checksNever: ["not needed"],
    card: ["9.8.0 — update it: .venv/bin/pip install -U pymobiledevice3"],
    cardNever: [],
    rootAction: true,
  },
  {
    name: "a toolkit that the service, running as administrator, refused",
    scenario: {},
    patch: (s) => Object.assign(s, {
      cli: false, root: true,
      cli_refused: "The device tool /home/a/.local/bin/pymobiledevice3 is not used as administrator: " +
        "/home/a belongs to user 1000, not to root. Install the toolkit for administrators: " +
        "sudo PIPX_HOME=/opt/pipx PIPX_BIN_DIR=/usr/local/bin pipx install pymobiledevice3",
    }),
    checks: ["Device tool not used as administrator",
      "sudo PIPX_HOME=/opt/pipx PIPX_BIN_DIR=/usr/local/bin pipx install pymobiledevice3"],
    checksNever: ["Device tool found", "python3 -m venv"],
    card: [],
    cardNever: [],
  },
];

describe("each state says what is true and only that", () => {
  for (const c of SCENARIOS) {
    test(c.name, async () => {
      // A toolkit before 10: the phone goes through the root tunnel daemon, so the
      // administrator and tunnel lines are part of every state here.
      const service = new Service({ version: "9.30.0", tunnel_delay: 1, set: { mode: "exit" }, ...c.scenario });
      await service.start();
      try {
        if (c.warm) {
          const r = await fetch(service.base + "/api/ready", { method: "POST" });
          assert.equal(r.status, 200, await r.text());
        }
        let release = () => {};
        const held = new Promise((resolve) => (release = resolve));
        const { page, problems } = await openPage(service, { patch: c.patch, warmup: c.holdWarmup ? () => held : null });
        if (c.holdWarmup) await page.locator("#warm-progress").waitFor({ state: "visible" });
        sayings(await until(page, checklist, c.checks), c.checks, c.checksNever, "the checklist");
        sayings(await until(page, phoneCard, c.card), c.card, c.cardNever, "the phone card");
        if (c.rootAction !== undefined) {
          assert.equal(await page.locator("#root-action").isVisible(), c.rootAction);
        }
        release();
        assert.deepEqual(problems, []);
        await page.close();
      } finally {
        await service.dispose();
      }
    });
  }
});

describe("old lines go once things recover", () => {
  let service;
  before(async () => {
    // A tunnel that is slow to come up keeps a teleport waiting for it.
    service = new Service({ version: "9.30.0", tunnel_delay: 600, set: { mode: "exit" } });
    await service.start();
  });
  after(async () => {
    await service?.dispose();
  });

  test("while reconnecting no ✓ stays and Teleport here is off; back, the lost answer goes", async () => {
    const { page } = await openPage(service);
    await page.locator("#steps").getByText("Phone trusted: Demo iPhone (iOS 17.4.1)").waitFor();
    await page.getByLabel("Search a place or paste coordinates").fill("48.8584, 2.2945");
    await page.getByLabel("Search a place or paste coordinates").press("Enter");
    const teleport = page.getByRole("button", { name: "Teleport here" });
    await teleport.click();
    await page.locator("#move-progress").waitFor({ state: "visible" });
    await service.stop();
    await page.locator("#message").getByText("The service went away").waitFor({ timeout: 20000 });
    await page.locator("#conn").getByText("reconnecting").waitFor();
    assert.equal(await page.locator("#steps .ok").count(), 0);
    assert.equal(await page.locator("#ready-badge").textContent(), "Reconnecting…");
    assert.equal(await teleport.getAttribute("aria-disabled"), "true");
    assert.match(await phoneCard(page), /Unknown while the service is away/);
    // A click while away does nothing.
    await teleport.click({ force: true });
    assert.equal(await page.locator("#move-progress").isVisible(), false);

    await service.start();
    await page.locator("#conn").getByText("Connected").waitFor({ timeout: 20000 });
    await page.locator("#steps").getByText("Phone trusted: Demo iPhone (iOS 17.4.1)").waitFor();
    await page.waitForFunction(() => document.querySelector("#message").textContent === "");
    assert.equal(await teleport.getAttribute("aria-disabled"), "false");
    await page.close();
  });
});

describe("the tool's errors in plain words", () => {
  // The device toolkit's own lines and what the page must say for each.
  const LINES = [
    ["Device is not connected", /not connected\. Plug it in/],
    ["Device is not paired", /does not trust this computer yet\. Unlock it and tap “Trust”/],
    ["User refused to trust this computer", /refused to trust this computer\. Unplug it/],
    ["Waiting for user dialog approval", /asking whether to trust this computer/],
    ["Device is password protected. Please unlock and retry", /The phone is locked\. Unlock it/],
    ["Developer Mode is disabled. You can try to enable it using: pymobiledevice3 amfi enable-developer-mode",
      /Turn it on in Settings → Privacy & Security → Developer Mode, let the phone restart/],
    ["Unable to connect to Tunneld. You can start one using:\nsudo python3 -m pymobiledevice3 remote tunneld",
      /tunnel to the phone is not running.*administrator rights/],
    ["Failed to connect to usbmuxd socket. Make sure it's running.", /usbmuxd\) is not running\. Start it/],
    ["Failed to start service. Possible reasons are: the device is locked", /did not start its developer service/],
    ["Given image was already mounted", /already mounted: nothing more to do/],
    ["Not enough disk space", /too little free storage.*Free some space/],
  ];
  let service;
  before(async () => {
    service = new Service({ version: "9.30.0", tunnel_delay: 0, set: { mode: "exit" } });
    await service.start();
  });
  after(async () => {
    await service?.dispose();
  });

  test("each known line has its sentence and keeps the tool's text; unknown texts stay as they are", async () => {
    const { page } = await openPage(service);
    for (const [line, sentence] of LINES) {
      const e = await inModule(page, "errors.js", (errors, t) => errors.explain("ERROR " + t), line);
      assert.match(e.sentence, sentence, line);
      assert.equal(e.details, "ERROR " + line);
    }
    const unknown = await inModule(page, "errors.js", (errors) => errors.explain("Something odd happened"));
    assert.deepEqual(unknown, { sentence: "Something odd happened", details: null });
    await page.close();
  });

  test("a failed warm-up says what to do, with the tool's text under Details", async () => {
    const raw = "Developer Mode is disabled. You can try to enable it using: pymobiledevice3 amfi enable-developer-mode";
    service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, mount: { exit: 1, stderr: "ERROR " + raw } });
    // A new service process: the page of the test before warmed the last one up.
    await service.stop();
    await service.start();
    const { page } = await openPage(service);
    await page.locator("#steps").getByText("Phone trusted").waitFor();
    // The page's own warm-up fails first; pressed again, the answer is the same.
    await page.locator("#warm-result").locator("summary").getByText("Details").waitFor({ timeout: 60000 });
    const warm = page.getByRole("button", { name: "Warm up" });
    await warm.click();
    const result = page.locator("#warm-result");
    await result.locator("summary").getByText("Details").waitFor({ timeout: 60000 });
    assert.match(await result.innerText(), /^Developer Mode is off on the phone\. Turn it on in Settings/);
    assert.equal(await result.locator("details code").isVisible(), false);
    // The focus stayed on the button that was pressed.
    assert.equal(await page.evaluate(() => document.activeElement.id), "warm");
    await result.locator("summary").click();
    assert.match(await result.locator("details code").textContent(), /Mount failed: ERROR Developer Mode is disabled/);
    await page.close();
  });
});

describe("polling by need, without the event stream", () => {
  // The page's own view of whether it is shown, switched by the test.
  const VISIBILITY = `
    Object.defineProperty(Document.prototype, "hidden", { configurable: true, get: () => Boolean(window.testHidden) });
    Object.defineProperty(Document.prototype, "visibilityState", { configurable: true,
      get: () => (window.testHidden ? "hidden" : "visible") });
    window.setHidden = (h) => { window.testHidden = h; document.dispatchEvent(new Event("visibilitychange")); };
  `;
  let service;
  before(async () => {
    service = new Service({ tunnel_delay: 0, set: { mode: "exit" } });
    await service.start();
  });
  after(async () => {
    await service?.dispose();
  });

  // A page on a fake clock, and a count of its requests to the service's api paths.
  async function counted() {
    const page = await browser.context.newPage();
    const asked = { status: 0, device: 0 };
    page.on("request", (r) => {
      const path = new URL(r.url()).pathname;
      if (path === "/api/status") asked.status++;
      if (path === "/api/device") asked.device++;
    });
    await page.clock.install();
    await page.addInitScript(VISIBILITY);
    // Polling is the fallback while the service's event stream is down.
    await page.route("**/api/events", (route) => route.abort());
    await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
    await page.goto(service.base + "/");
    await page.locator("#ready-badge").filter({ hasNotText: "Checking…" }).waitFor();
    // The warm-up that starts by itself for a trusted phone ends before the counting.
    await page.locator("#warm-progress").waitFor({ state: "hidden", timeout: 60000 });
    return { page, asked };
  }

  // Runs the page's clock for ms and reports how many status polls began meanwhile.
  async function pollsDuring(page, asked, ms) {
    const before = asked.status;
    await page.clock.runFor(ms);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await page.clock.runFor(1);
    await page.waitForTimeout(200); // lets the request events of those polls arrive
    return asked.status - before;
  }

  test("idle, the page asks at most every 10 s; with a Trust prompt, every second", async () => {
    service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
    const { page, asked } = await counted();
    assert.equal(await pollsDuring(page, asked, 9500), 0);
    assert.ok((await pollsDuring(page, asked, 6000)) >= 1);

    service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, trusted: false }] });
    for (let i = 0; i < 4 && !(await page.locator("#steps").innerText()).includes("not trusted"); i++) {
      await pollsDuring(page, asked, 16000);
    }
    assert.match(await page.locator("#steps").innerText(), /Phone found but not trusted yet/);
    for (let i = 0; i < 3; i++) assert.equal(await pollsDuring(page, asked, 1100), 1);
    await page.close();
  });

  test("hidden, the page asks nothing; shown again, it asks at once", async () => {
    service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
    const { page, asked } = await counted();
    await page.evaluate(() => window.setHidden(true));
    const [status, device] = [asked.status, asked.device];
    await page.clock.runFor(10 * 60 * 1000);
    await page.waitForTimeout(200);
    assert.deepEqual([asked.status, asked.device], [status, device]);
    const request = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/status");
    await page.evaluate(() => window.setHidden(false));
    await request;
    await page.close();
  });
});

describe("where the phone is", () => {
  let service, page;
  before(async () => {
    service = new Service({ tunnel_delay: 0, set: { mode: "hold" } });
    await service.start();
  });
  after(async () => {
    await page?.close();
    await service?.dispose();
  });

  // Skipped, saying why, while the service has no held-location route.
  async function needsRoute(t) {
    const r = await fetch(service.base + "/api/location");
    if (r.status === 404) t.skip("the service has no GET /api/location yet");
    return r.status !== 404;
  }

  // The simulated holder of the current point, found by its state directory: killing
  // it is the phone going back to its real location by itself.
  function endHold() {
    for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
      try {
        const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
        const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
        if (argv.includes("simulate-location") && argv.includes("set") &&
            env.includes("QORL_DEVSIM_DIR=" + service.state)) {
          process.kill(Number(pid), "SIGKILL");
          return true;
        }
      } catch (e) {
        // a process that ended meanwhile
      }
    }
    return false;
  }

  const held = () => page.locator("#held-line");
  const sets = () => service.calls().filter((c) => c[3] === "set").length;

  test("a held point: its own marker and the words, kept after a reload", async (t) => {
    if (!(await needsRoute(t))) return;
    ({ page } = await openPage(service));
    await page.getByLabel("Search a place or paste coordinates").fill("48.8584, 2.2945");
    await page.getByLabel("Search a place or paste coordinates").press("Enter");
    await page.getByRole("button", { name: "Teleport here" }).click();
    await page.locator("#message").getByText(/^Set to 48\.85840, 2\.29450/).waitFor({ timeout: 60000 });
    const since = (await (await fetch(service.base + "/api/location")).json()).since;
    const at = await page.evaluate((s) => {
      const d = new Date(s);
      return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
    }, since);
    for (const reload of [false, true]) {
      if (reload) await page.reload();
      await held().getByText("Holding 48.85840, 2.29450 since " + at).waitFor({ timeout: 30000 });
      await page.locator(".phone-dot").waitFor();
      assert.equal(await page.locator("#reapply").isChecked(), true);
      assert.equal(await page.getByLabel("Re-apply when the phone is back").isVisible(), true);
      // The phone's marker is not the pin's (the pin itself is not kept over a reload).
      assert.equal(await page.locator(".phone-dot").count(), 1);
      if (!reload) assert.equal(await page.locator(".leaflet-marker-icon:not(.phone-dot)").count(), 1);
    }
  });

  test("a hold that ended says so, with one button to go there again", async (t) => {
    if (!(await needsRoute(t))) return;
    assert.ok(endHold(), "no holder found");
    // With the service's words for why.
    await held().getByText("The phone went back to its real location: the hold ended \u2014 " +
                           "its process was killed (signal 9)").waitFor({ timeout: 60000 });
    assert.equal(await page.locator(".phone-dot").count(), 0);
    assert.doesNotMatch(await held().innerText(), /Holding/);
    await page.getByRole("button", { name: "Teleport there again" }).click();
    await held().getByText(/^Holding 48\.85840, 2\.29450 since/).waitFor({ timeout: 60000 });
    assert.deepEqual([service.location().lat, service.location().lng], [48.8584, 2.2945]);
  });

  test("with the option on, the point is set again once the phone is back", async (t) => {
    if (!(await needsRoute(t))) return;
    assert.ok(endHold(), "no holder found");
    await held().getByText("the hold ended").waitFor({ timeout: 60000 });
    const before = sets();
    service.scenario({ tunnel_delay: 0, set: { mode: "hold" }, phones: [] });
    await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 60000 });
    assert.equal(sets(), before); // not while the phone is away
    service.scenario({ tunnel_delay: 0, set: { mode: "hold" } });
    await held().getByText(/^Holding 48\.85840, 2\.29450 since/).waitFor({ timeout: 90000 });
    assert.equal(sets(), before + 1);
  });
});
