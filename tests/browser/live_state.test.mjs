// What the page says in every state of the phone, the tool and the service, row by
// row, and how soon it learns of a change: the checklist, the badge and the result
// area (the warm-up's answer, the teleport's answer, the held point and the route's
// progress) for each state the simulator plays; the event stream that carries changes
// to the page; a hold that outlives a restart of the service.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { Service, TILE, TILE_URLS, inModule, launchBrowser, outputDir, pageModule } from "./map_support.mjs";

const DEMO = { udid: "00008110-001A2B3C4D5E6F70", name: "Demo iPhone", ios: "17.4.1" };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A page on the service with local tiles; counts its status polls.
async function openPage(service, { patch = null, blockEvents = false } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  const asked = { status: 0 };
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/status") asked.status++;
  });
  await page.route(TILE_URLS, (route) => route.fulfill({ status: 200, contentType: "image/png", body: TILE }));
  if (blockEvents) await page.route("**/api/events", (route) => route.abort());
  if (patch) {
    await page.route("**/api/status", async (route) => {
      try {
        const response = await route.fetch();
        await route.fulfill({ response, json: patch(await response.json()) });
      } catch (e) {
        // the page was closed while a poll was on its way
      }
    });
  }
  await page.goto(service.base + "/");
  return { page, problems, asked };
}

// What the page says, part by part.
const parts = (page) => page.evaluate(() => {
  // Shown in its tab, whichever tab is open.
  const shown = (sel) => {
    const n = document.querySelector(sel);
    for (let a = n; a; a = a.parentElement) {
      if (a.getAttribute("role") === "tabpanel") break;
      if (a.hidden) return "";
    }
    return n.innerText;
  };
  return {
    checklist: [...document.querySelectorAll("#steps li")].map((li) => li.textContent).join("\n"),
    badge: document.querySelector("#ready-badge").textContent,
    result: ["#warm-result", "#message", "#held-line", "#route-progress-line"].map(shown).filter(Boolean).join("\n"),
    card: document.querySelector("#phone").innerText,
    conn: document.querySelector("#conn").textContent,
  };
});

function sayings(text, says, never, where) {
  for (const s of says || []) assert.ok(text.includes(s), `${where} should say "${s}":\n${text}`);
  for (const s of never || []) assert.ok(!text.includes(s), `${where} should not say "${s}":\n${text}`);
}

// Waits until every part says what the row wants, then checks the row once more.
async function expectRow(page, row) {
  let p;
  for (let i = 0; i < 150; i++) {
    p = await parts(page);
    const good = (row.checks || []).every((s) => p.checklist.includes(s)) &&
      (row.badge === undefined || p.badge === row.badge) &&
      (row.result || []).every((s) => p.result.includes(s));
    if (good) break;
    await page.waitForTimeout(100);
  }
  sayings(p.checklist, row.checks, row.checksNever, `"${row.name}": the checklist`);
  if (row.badge !== undefined) assert.equal(p.badge, row.badge, `"${row.name}": the badge`);
  sayings(p.result, row.result, row.resultNever, `"${row.name}": the result area`);
  if (row.resultEmpty) assert.equal(p.result, "", `"${row.name}": the result area should be empty`);
  sayings(p.card, row.card, row.cardNever, `"${row.name}": the phone card`);
  return p;
}

const SLOW = "Ready — the first teleport takes a few seconds";
const WARMED = "Warmed up: the phone is ready, so a teleport now starts at once.";
const post = (service, path, body) => fetch(service.base + path, {
  method: "POST",
  headers: { "Content-Type": "application/json" },
  body: body === undefined ? undefined : JSON.stringify(body),
});

// name, the simulator's scenario, what the person does first (through the page), a
// status patch, then what the checklist, the badge, the result area and the card say.
const ROWS = [
  {
    name: "no phone",
    scenario: { phones: [] },
    checks: ["No phone found", "Tunnel: started once a trusted phone is connected", "Teleport: possible once the steps above are done"],
    checksNever: ["Tunnel not up", "“Warm up” starts it", "Not ready"],
    badge: "No phone connected",
    resultEmpty: true,
    card: ["No phone connected"],
  },
  {
    name: "Trust pending",
    scenario: { phones: [{ ...DEMO, trusted: false }] },
    checks: ["Phone found but not trusted yet", "tap “Trust”", "Tunnel: started once a trusted phone is connected"],
    checksNever: ["No phone found", "Tunnel not up", "“Warm up” starts it", "Not ready"],
    badge: "Waiting for “Trust” on the phone",
    resultEmpty: true,
    card: ["Not trusted yet"],
    cardNever: ["iOS 0", "iOS"],
  },
  {
    // The page warms up by itself for a trusted phone: nobody has to press a button.
    name: "trusted, warmed up by itself",
    scenario: {},
    checks: ["Phone trusted: Demo iPhone (iOS 17.4.1)", "Developer Mode on", "Developer image mounted", "Ready to teleport"],
    checksNever: ["Not ready", "No phone found"],
    badge: "Ready",
    result: [WARMED],
    card: ["82 %"],
  },
  {
    name: "locked",
    scenario: { mount: { exit: 1, stderr: "ERROR Device is password protected. Please unlock and retry" } },
    warm: true,
    checks: ["Developer image not mounted yet", "Unlock the phone, then press “Warm up” again."],
    checksNever: ["tap “Allow”"],
    badge: "The phone needs a step first — see below",
    result: ["The phone is locked. Unlock it and try again.", "Details"],
  },
  {
    // Read by the warm-up that starts by itself: the steps on the phone, no mount tried.
    name: "Developer Mode off",
    scenario: { phones: [{ ...DEMO, developer_mode: false }] },
    checks: ["Developer Mode is off on the phone", "Settings → Privacy & Security → Developer Mode",
      "tap “Turn On”", "Developer image: mounted once Developer Mode is on", "Teleport: possible once Developer Mode is on"],
    checksNever: ["tap “Allow”", "Ready to teleport", SLOW, "Developer image not mounted yet", "“Warm up” mounts it",
      "Developer Mode on\n"],
    badge: "Turn on Developer Mode on the phone",
    result: ["Developer Mode is off on the phone: turn it on as the checklist says."],
    calls: { never: ["mounter"] },
  },
  {
    // Through the tunnel daemon (an older toolkit, as administrator): no tunnel offered either.
    name: "Developer Mode off, through the tunnel daemon",
    scenario: { version: "9.30.0", phones: [{ ...DEMO, developer_mode: false }] },
    patch: (s) => Object.assign(s, { root: true }),
    checks: ["Developer Mode is off on the phone", "Tunnel: started once Developer Mode is on",
      "Developer image: mounted once Developer Mode is on"],
    checksNever: ["Tunnel not up", "“Warm up” starts it", "Ready to teleport", SLOW],
    badge: "Turn on Developer Mode on the phone",
    calls: { never: ["mounter", "remote tunneld"] },
  },
  {
    name: "mount failing",
    scenario: { mount: { exit: 1, stderr: "DeveloperDiskImage: no such device" } },
    warm: true,
    checks: ["Developer image not mounted yet"],
    checksNever: ["Ready to teleport"],
    badge: "The phone needs a step first — see below",
    result: ["The developer image could not be mounted. Unlock the phone", "unplug the phone and plug it in again", "Details"],
    resultNever: ["Mount failed: DeveloperDiskImage"],
  },
  {
    name: "tunnel down, without administrator rights",
    scenario: { version: "9.30.0" },
    patch: (s) => Object.assign(s, { root: false }),
    checks: ["Not running as administrator", "Tunnel not up", "Teleport needs administrator rights first"],
    checksNever: ["Ready to teleport", SLOW],
    badge: "Needs administrator rights",
    resultEmpty: true,
  },
  {
    name: "ready",
    scenario: {},
    warm: true,
    checks: ["Developer image mounted", "Ready to teleport"],
    badge: "Ready",
    result: ["Warmed up: the phone is ready, so a teleport now starts at once."],
    resultNever: ["ready\n"],
  },
  {
    name: "holding",
    scenario: { set: { mode: "hold" } },
    hold: [48.8584, 2.2945],
    checks: ["Ready to teleport"],
    badge: "Ready",
    result: ["Set to 48.85840, 2.29450 (holding)", "Holding 48.85840, 2.29450 since"],
  },
  {
    name: "route playing",
    scenario: { set: { mode: "hold" } },
    route: true,
    checks: ["Ready to teleport"],
    badge: "Ready",
    result: ["On a route, now at", "Moving along the route:"],
    resultNever: ["Holding"],
  },
  {
    name: "service away",
    scenario: {},
    away: true,
    checks: ["Waiting for the service to answer again"],
    checksNever: ["✓", "Phone trusted"],
    badge: "Reconnecting…",
    resultEmpty: true,
    card: ["Unknown while the service is away."],
  },
];

describe("the table of states: checklist, badge and result area", () => {
  for (const row of ROWS) {
    test(row.name, async () => {
      const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, ...row.scenario });
      await service.start();
      try {
        const { page, problems } = await openPage(service, { patch: row.patch });
        await page.locator("#ready-badge").filter({ hasNotText: "Checking…" }).waitFor({ timeout: 20000 });
        // The warm-up that starts by itself for a trusted phone ends before the person acts.
        await page.locator("#warm-progress").waitFor({ state: "hidden", timeout: 60000 });
        if (row.warm) {
          // Folded away once the phone is ready.
          await page.locator("#steps").getByText("Phone trusted").waitFor({ state: "attached", timeout: 20000 });
          await page.getByRole("button", { name: "Warm up" }).click();
          await page.locator("#warm-result").filter({ hasText: /\S/ }).waitFor({ timeout: 60000 });
        }
        if (row.hold) {
          const box = page.getByLabel("Search a place or paste coordinates");
          await box.fill(row.hold.join(", "));
          await box.press("Enter");
          await page.getByRole("button", { name: "Teleport here" }).click();
          await page.locator("#message").filter({ hasText: /\S/ }).waitFor({ timeout: 60000 });
        }
        if (row.route) {
          const r = await post(service, "/api/route", { points: [[48.85, 2.29], [48.86, 2.35]], speed: "walk" });
          assert.equal(r.status, 200, await r.text());
        }
        if (row.away) await service.stop();
        await expectRow(page, row);
        const run = service.calls().map((c) => c.join(" "));
        for (const never of row.calls?.never || []) {
          assert.ok(!run.some((c) => c.startsWith(never)), `"${row.name}": ran ${never}:\n${run.join("\n")}`);
        }
        assert.deepEqual(problems, []);
        await page.close();
      } finally {
        await dispose(service);
      }
    });
  }
});

describe("every line goes when the fact it reported changes", () => {
  test("a warm-up's “no trusted iPhone” goes once a trusted phone is plugged in", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
    await service.start();
    try {
      const { page } = await openPage(service);
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 20000 });
      await page.getByRole("button", { name: "Warm up" }).click();
      await page.locator("#warm-result").getByText("No trusted iPhone is connected").waitFor({ timeout: 20000 });
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
      // The trusted phone's arrival also starts the warm-up, which may be done and have
      // folded the checklist away by now: the line is looked for, not looked at.
      await page.locator("#steps").getByText("Phone trusted: Demo iPhone (iOS 17.4.1)")
        .waitFor({ state: "attached", timeout: 20000 });
      const p = await parts(page);
      sayings(p.result, [], ["No trusted iPhone"], "the result area");
      await page.close();
    } finally {
      await dispose(service);
    }
  });
});

// Waits for the page's event stream to be up.
const streamUp = async (page) =>
  page.waitForFunction((events) => events.up, await pageModule(page, "events.js"), { timeout: 20000 });

describe("changes reach the page as they happen", () => {
  test("with the event stream up, an idle page asks nothing; a phone plugged in and trusting shows", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
    await service.start();
    try {
      const { page, asked } = await openPage(service);
      await streamUp(page);
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 20000 });
      await page.waitForTimeout(1000);
      const before = asked.status;
      await page.waitForTimeout(4000);
      assert.equal(asked.status - before, 0, "status polls while idle with the stream up");
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, trusted: false }] });
      await page.locator("#steps").getByText("Phone found but not trusted yet").waitFor({ timeout: 10000 });
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
      await page.locator("#steps").getByText("Phone trusted: Demo iPhone (iOS 17.4.1)").waitFor({ timeout: 10000 });
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 10000 });
      // A Trust prompt with the stream up is told by an event: no fast polling.
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, trusted: false }] });
      await page.locator("#steps").getByText("Phone found but not trusted yet").waitFor({ timeout: 10000 });
      await page.waitForTimeout(1000);
      const prompted = asked.status;
      await page.waitForTimeout(3000);
      assert.equal(asked.status - prompted, 0, "status polls during a Trust prompt with the stream up");
      await page.close();
    } finally {
      await dispose(service);
    }
  });

  test("a killed service is noticed at once; back, the stream opens again", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" } });
    await service.start();
    try {
      const { page } = await openPage(service);
      await streamUp(page);
      await page.locator("#conn").getByText("Connected").waitFor();
      const ended = new Promise((resolve) => service.child.once("exit", resolve));
      service.child.kill("SIGKILL");
      await ended;
      // No poll is due for 15 s: only the stream's end can tell the page this soon.
      await page.locator("#conn").getByText("Service unavailable").waitFor({ timeout: 5000 });
      assert.equal(await page.locator("#ready-badge").textContent(), "Reconnecting…");
      await service.start();
      await page.locator("#conn").getByText("Connected").waitFor({ timeout: 20000 });
      await streamUp(page);
      await page.close();
    } finally {
      await dispose(service);
    }
  });

  test("without the stream the page falls back to polling", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
    await service.start();
    try {
      const { page } = await openPage(service, { blockEvents: true });
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 20000 });
      assert.equal(await inModule(page, "events.js", (events) => events.up), false);
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
      // The slow poll (15 s) finds the phone.
      await page.locator("#steps").getByText("Phone trusted").waitFor({ timeout: 25000 });
      await page.close();
    } finally {
      await dispose(service);
    }
  });
});

describe("first run: the warm-up starts by itself, and Developer Mode is shown and explained", () => {
  test("once per arrival of a trusted phone, with its progress and its answer; a failed one is not repeated", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
    await service.start();
    try {
      const { page, problems } = await openPage(service);
      const warmups = [];
      let release = null;
      page.on("request", (r) => {
        if (new URL(r.url()).pathname === "/api/ready") warmups.push(r);
      });
      // The first warm-up waits for the test, so its progress can be seen.
      await page.route("**/api/ready", async (route) => {
        if (warmups.length === 1) await new Promise((resolve) => (release = resolve));
        await route.continue();
      });
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 20000 });
      assert.equal(warmups.length, 0, "no warm-up without a phone");
      // A Trust prompt is the person's step: no warm-up either.
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, trusted: false }] });
      await page.locator("#steps").getByText("Phone found but not trusted yet").waitFor({ timeout: 10000 });
      await page.waitForTimeout(1000);
      assert.equal(warmups.length, 0, "no warm-up while the phone waits for Trust");

      // Trusted, but locked: the warm-up starts by itself and says what to do, once.
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" },
        mount: { exit: 1, stderr: "ERROR Device is password protected. Please unlock and retry" } });
      await page.locator("#warm-progress").waitFor({ state: "visible", timeout: 10000 });
      assert.match(await page.locator("#warm-progress").innerText(), /Warming up/);
      assert.equal(await page.locator("#ready-badge").textContent(), SLOW);
      // The page stays free meanwhile: a place can be chosen and teleported to.
      assert.equal(await page.locator("#clear").getAttribute("aria-disabled"), "false");
      release();
      await page.locator("#warm-result").getByText("The phone is locked. Unlock it and try again.").waitFor({ timeout: 60000 });
      assert.equal(await page.locator("#warm-progress").isVisible(), false);
      await page.waitForTimeout(3000);
      assert.equal(warmups.length, 1, "a failed warm-up is not repeated by itself");

      // The phone leaves and comes again, unlocked: a new arrival, a new warm-up.
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 10000 });
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" } });
      await page.locator("#warm-result").getByText(WARMED).waitFor({ timeout: 60000 });
      await page.locator("#ready-badge").getByText("Ready", { exact: true }).waitFor({ timeout: 10000 });
      assert.equal(warmups.length, 2);
      await page.waitForTimeout(2000);
      assert.equal(warmups.length, 2, "a ready phone is not warmed up again");
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await dispose(service);
    }
  });

  test("Developer Mode off: the button shows the switch on the phone, then the steps; back on, the warm-up follows", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, developer_mode: false }] });
    await service.start();
    try {
      const { page, problems } = await openPage(service);
      await page.locator("#ready-badge").getByText("Turn on Developer Mode on the phone").waitFor({ timeout: 60000 });
      const reveal = page.getByRole("button", { name: "Show Developer Mode on the iPhone" });
      assert.equal(await reveal.isVisible(), true);
      assert.equal(existsSync(join(service.state, "revealed")), false);
      await reveal.click();
      const note = page.locator("#devmode-note");
      await note.getByText("Done: Developer Mode now shows on the iPhone.").waitFor({ timeout: 20000 });
      assert.match(await note.innerText(), /Settings → Privacy & Security → Developer Mode, turn it on and tap “Restart”/);
      assert.ok(existsSync(join(service.state, "revealed")), "the simulator was asked to reveal the switch");
      const ran = () => service.calls().map((c) => c.join(" "));
      assert.ok(!ran().some((c) => c.startsWith("mounter")), "no mount with Developer Mode off");
      for (const [width, height] of [[1280, 800], [940, 640]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: join(outputDir(), `developer_mode_off_${width}.png`) });
      }

      // The person turns it on: the phone restarts (leaves, comes back) and the page warms up.
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [] });
      await page.locator("#steps").getByText("No phone found").waitFor({ timeout: 10000 });
      assert.equal(await reveal.isVisible(), false);
      service.scenario({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, developer_mode: true }] });
      await page.locator("#warm-result").getByText(WARMED).waitFor({ timeout: 60000 });
      await page.locator("#steps").getByText("Developer Mode on").waitFor({ state: "attached", timeout: 10000 });
      assert.equal(await reveal.isVisible(), false);
      assert.equal(ran().filter((c) => c === "amfi developer-mode-status").length, 2);
      assert.equal(ran().filter((c) => c === "mounter auto-mount").length, 1);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await dispose(service);
    }
  });

  test("the reveal route has the guards of every route", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" }, phones: [{ ...DEMO, developer_mode: false }] });
    await service.start();
    try {
      const foreign = await fetch(service.base + "/api/developer-mode/reveal", { method: "POST", headers: { Origin: "https://evil.example" } });
      assert.equal(foreign.status, 403);
      const read = await fetch(service.base + "/api/developer-mode/reveal");
      assert.equal(read.status, 405);
      assert.equal(existsSync(join(service.state, "revealed")), false);
      const asked = await post(service, "/api/developer-mode/reveal");
      assert.equal(asked.status, 200);
      assert.deepEqual(Object.keys(await asked.json()), ["ok", "message"]);
      assert.ok(existsSync(join(service.state, "revealed")));
    } finally {
      await dispose(service);
    }
  });
});

// The simulated set commands holding a point for the service's phone, by pid.
function holders(service) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const zombie = stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
      if (!zombie && argv.includes("simulate-location") && argv.includes("set") &&
          env.includes("QORL_DEVSIM_DIR=" + service.state)) found.push(Number(pid));
    } catch (e) {
      // a process that ended meanwhile
    }
  }
  return found;
}

// Ends the service, then the holders it left running (a hold outlives its service).
async function dispose(service) {
  await service.stop();
  for (const pid of holders(service)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch (e) {
      // ended meanwhile
    }
  }
  await service.dispose();
}

describe("a hold outlives a restart of the service, in the page too", () => {
  test("the restarted service shows the hold, and “Back to real location” ends it", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "hold" } });
    await service.start();
    try {
      let { page } = await openPage(service);
      const box = page.getByLabel("Search a place or paste coordinates");
      await box.fill("35.6812, 139.7671");
      await box.press("Enter");
      await page.getByRole("button", { name: "Teleport here" }).click();
      await page.locator("#held-line").getByText("Holding 35.68120, 139.76710").waitFor({ timeout: 60000 });
      const [holder] = holders(service);
      assert.ok(holder, "a set command holds the point");
      // The service ends; its holder holds on, as the phone's point should.
      await service.stop();
      assert.deepEqual(holders(service), [holder]);
      await page.close();

      await service.start();
      ({ page } = await openPage(service));
      await page.locator("#held-line").getByText("Holding 35.68120, 139.76710").waitFor({ timeout: 20000 });
      const where = await (await fetch(service.base + "/api/location")).json();
      assert.equal(where.state, "holding");
      assert.deepEqual([where.lat, where.lng], [35.6812, 139.7671]);
      await page.getByRole("button", { name: "Back to real location" }).click();
      await page.locator("#message").getByText(/^Cleared/).waitFor({ timeout: 60000 });
      for (let i = 0; i < 100 && holders(service).length > 0; i++) await page.waitForTimeout(50);
      assert.deepEqual(holders(service), [], "the old holder ended");
      assert.equal(service.location(), null);
      assert.equal(await page.locator("#held").isVisible(), false);
      await page.close();
    } finally {
      await dispose(service);
    }
  });

  test("after a restart the next set replaces the old holder; a stale record is ignored", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "hold" } });
    await service.start();
    try {
      assert.equal((await post(service, "/api/set", { lat: 1.5, lng: 2.5 })).status, 200);
      const [first] = holders(service);
      await service.stop();
      await service.start();
      assert.equal((await (await fetch(service.base + "/api/location")).json()).state, "holding");
      assert.equal((await post(service, "/api/set", { lat: 3.5, lng: 4.5 })).status, 200);
      const now = holders(service);
      assert.equal(now.length, 1);
      assert.notEqual(now[0], first);

      // The holder ends while no service runs: the record is stale.
      await service.stop();
      process.kill(now[0], "SIGKILL");
      for (let i = 0; i < 100 && holders(service).length > 0; i++) await new Promise((r) => setTimeout(r, 50));
      await service.start();
      const where = await (await fetch(service.base + "/api/location")).json();
      assert.equal(where.state, "none");
      assert.equal(readdirSync(service.state).includes("hold.json"), false);
    } finally {
      await dispose(service);
    }
  });
});

describe("the tabs beside the map say what they are for", () => {
  test("Account and Assistant each say it in one line, and that the map needs neither", async () => {
    const service = new Service({ tunnel_delay: 0, set: { mode: "exit" } });
    await service.start();
    try {
      const { page } = await openPage(service);
      for (const [tab, purpose] of [["Account", /account with Qorl's maker/], ["Assistant", /privacy helper.*Anthropic API key/]]) {
        await page.getByRole("tab", { name: tab }).click();
        const line = page.getByRole("tabpanel", { name: tab }).locator(".panel-purpose");
        assert.match(await line.innerText(), purpose, tab);
        assert.match(await line.innerText(), /The map and teleporting (need no account|do not need it)\./, tab);
      }
      await page.close();
    } finally {
      await dispose(service);
    }
  });
});
