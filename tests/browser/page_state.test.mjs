// What the map page says in each state of the phone, the tool and the service: a
// table of scenarios driven through the simulator, each naming what the page must
// say and what it must not. Then the parts no single state shows: stale lines going
// once things recover, the tool's errors in plain words, polling, the small window,
// the keyboard and the dark theme.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Service, TILE, TILE_URLS, launchBrowser, outputDir } from "./map_support.mjs";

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
async function openPage(service, { patch = null, script = null, size = null } = {}) {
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
    name: "a trusted phone, not warmed up",
    scenario: {},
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
    cardNever: [],
    rootAction: false,
  },
  {
    name: "a phone that needs administrator rights, said by the service",
    scenario: {},
    patch: (s) => Object.assign(ROOTLESS(s), { access: "tunnel-daemon", needs_root: true, toolkit: "9.8.0" }),
    checks: ["Not running as administrator", "Tunnel not up"],
    checksNever: ["not needed"],
    card: ["9.8.0"],
    cardNever: [],
    rootAction: true,
  },
];

describe("each state says what is true and only that", () => {
  for (const c of SCENARIOS) {
    test(c.name, async () => {
      const service = new Service({ tunnel_delay: 1, set: { mode: "exit" }, ...c.scenario });
      await service.start();
      try {
        if (c.warm) {
          const r = await fetch(service.base + "/api/ready", { method: "POST" });
          assert.equal(r.status, 200, await r.text());
        }
        const { page, problems } = await openPage(service, { patch: c.patch });
        sayings(await until(page, checklist, c.checks), c.checks, c.checksNever, "the checklist");
        sayings(await until(page, phoneCard, c.card), c.card, c.cardNever, "the phone card");
        if (c.rootAction !== undefined) {
          assert.equal(await page.locator("#root-action").isVisible(), c.rootAction);
        }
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
    service = new Service({ tunnel_delay: 600, set: { mode: "exit" } });
    await service.start();
  });
  after(async () => {
    await service?.dispose();
  });

  test("while reconnecting no ✓ stays and Teleport here is off; back, the lost answer goes", async () => {
    const { page } = await openPage(service);
    await page.locator("#steps").getByText("Phone trusted: Demo iPhone (iOS 17.4.1)").waitFor();
    await page.getByLabel("Coordinates (latitude, longitude)").fill("48.8584, 2.2945");
    await page.getByLabel("Coordinates (latitude, longitude)").press("Enter");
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
    service = new Service({ tunnel_delay: 0, set: { mode: "exit" } });
    await service.start();
  });
  after(async () => {
    await service?.dispose();
  });

  test("each known line has its sentence and keeps the tool's text; unknown texts stay as they are", async () => {
    const { page } = await openPage(service);
    for (const [line, sentence] of LINES) {
      const e = await page.evaluate((t) => window.qorlErrors.explain("ERROR " + t), line);
      assert.match(e.sentence, sentence, line);
      assert.equal(e.details, "ERROR " + line);
    }
    const unknown = await page.evaluate(() => window.qorlErrors.explain("Something odd happened"));
    assert.deepEqual(unknown, { sentence: "Something odd happened", details: null });
    await page.close();
  });

  test("a failed warm-up says what to do, with the tool's text under Details", async () => {
    const raw = "Developer Mode is disabled. You can try to enable it using: pymobiledevice3 amfi enable-developer-mode";
    service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, mount: { exit: 1, stderr: "ERROR " + raw } });
    const { page } = await openPage(service);
    await page.locator("#steps").getByText("Phone trusted").waitFor();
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
