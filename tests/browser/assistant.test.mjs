// The assistant panel in a real browser, against the service and a stand-in Messages
// API that records each request and answers after a chosen delay.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openMapPage, startFake, startService } from "./panels_support.mjs";

let api, browser;

before(async () => {
  let answered = 0;
  api = await startFake(({ body }) => {
    const last = body.messages.at(-1).content;
    if (last.includes("slow")) return { delay: 8000, body: { content: [{ type: "text", text: "too late" }] } };
    if (last.startsWith("My email")) {
      return { body: { content: [{ type: "text", text: "HIGH\n1. Change the LinkedIn password." }] } };
    }
    answered += 1;
    return { body: { content: [{ type: "text", text: `Answer ${answered}` }] } };
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await api?.close();
});

async function openPanel(service) {
  const page = await openMapPage(browser.context, service);
  await page.getByRole("tab", { name: "Assistant" }).click();
  return { page, panel: page.locator("#assistant-panel") };
}

async function ask(panel, text) {
  await panel.getByLabel("Your question").fill(text);
  await panel.getByLabel("Your question").press("Enter");
}

describe("with a key", () => {
  let service, page, panel;
  before(async () => {
    service = await startService({
      ANTHROPIC_API_KEY: "sk-browser-test", ANTHROPIC_BASE_URL: api.base, QORL_AI_MODEL: "claude-test-model",
    });
    ({ page, panel } = await openPanel(service));
  });
  after(async () => {
    await page?.close();
    await service?.stop();
  });

  test("the chat sends the whole conversation each time", async () => {
    await ask(panel, "Is my VPN enough?");
    await panel.locator(".msg-assistant", { hasText: "Answer 1" }).waitFor();
    await ask(panel, "And 2FA?");
    await panel.locator(".msg-assistant", { hasText: "Answer 2" }).waitFor();
    const sent = api.requests.at(-1);
    assert.equal(sent.headers["x-api-key"], "sk-browser-test");
    assert.equal(sent.body.model, "claude-test-model");
    assert.equal(await panel.getByText("Model: claude-test-model").isVisible(), true);
    assert.deepEqual(sent.body.messages, [
      { role: "user", content: "Is my VPN enough?" },
      { role: "assistant", content: "Answer 1" },
      { role: "user", content: "And 2FA?" },
    ]);
    assert.equal(await panel.locator(".needs-key").isVisible(), false);
  });

  test("a long wait shows its seconds and can be cancelled without harm", async () => {
    await ask(panel, "a slow question");
    const wait = panel.locator(".chat-form .warm-progress");
    await wait.getByText("1 s").waitFor({ timeout: 5000 });
    await wait.getByRole("button", { name: "Cancel" }).click();
    await panel.locator(".chat-form .error-line", { hasText: "Cancelled." }).waitFor();
    assert.equal(await wait.isVisible(), false);
    assert.equal(await panel.getByLabel("Your question").inputValue(), "a slow question");
    assert.equal(await panel.locator(".msg-user", { hasText: "slow" }).count(), 0);

    // The page goes on working, and the cancelled question is not part of the conversation.
    await ask(panel, "Still there?");
    await panel.locator(".msg-assistant", { hasText: "Answer 3" }).waitFor();
    assert.deepEqual(api.requests.at(-1).body.messages.map((m) => m.content),
      ["Is my VPN enough?", "Answer 1", "And 2FA?", "Answer 2", "Still there?"]);
  });

  test("breach triage sends the address and the breach list and shows the plan", async () => {
    await panel.getByLabel("E-mail address").fill("me@example.com");
    await panel.getByLabel(/Breaches/).fill("LinkedIn 2016\n\n  Adobe 2013  \n");
    await panel.getByRole("button", { name: "Get a plan" }).click();
    await panel.locator(".triage-plan", { hasText: "HIGH" }).waitFor();
    assert.equal(await panel.locator(".triage-plan").textContent(), "HIGH\n1. Change the LinkedIn password.");
    assert.equal(api.requests.at(-1).body.messages[0].content,
      "My email me@example.com appeared in these breaches: LinkedIn 2016; Adobe 2013. " +
      "Give a prioritised, specific plan to secure my accounts.");
  });

  test("the panels fit the smallest window", async () => {
    for (const card of await panel.locator(".card").all()) {
      const box = await card.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 940, JSON.stringify(box));
    }
  });
});

describe("without a key", () => {
  let service, page, panel;
  before(async () => {
    service = await startService({
      ANTHROPIC_API_KEY: undefined, ANTHROPIC_BASE_URL: api.base, QORL_AI_MODEL: undefined,
    });
    ({ page, panel } = await openPanel(service));
  });
  after(async () => {
    await page?.close();
    await service?.stop();
  });

  test("without a key Send stays disabled and nothing is sent", async () => {
    const asked = api.requests.length;
    const status = await (await page.request.get(service.base + "/api/ai/status")).json();
    assert.deepEqual(status, { configured: false, model: "claude-sonnet-5", key_source: null, key_ends_in: null });
    await panel.locator(".needs-key").waitFor();
    assert.match(await panel.locator(".needs-key").textContent(), /set ANTHROPIC_API_KEY/);
    assert.equal(await panel.getByRole("button", { name: "Send" }).isDisabled(), true);
    assert.equal(await panel.getByRole("button", { name: "Get a plan" }).isDisabled(), true);
    await ask(panel, "hello?");
    assert.equal(await panel.locator(".msg-user").count(), 0);
    // The service still refuses on its own, whatever a page sends.
    const refused = await page.request.post(service.base + "/api/ai/chat", {
      data: { messages: [] }, headers: { Origin: service.base },
    });
    assert.equal(refused.status(), 503);
    assert.equal(api.requests.length, asked);
  });

  test("a key entered in the panel is kept, used, never shown whole, and removable", async () => {
    const key = "sk-ant-entered-in-the-page-0123456789wxyz";
    await panel.getByLabel("Anthropic API key").fill("not a key");
    await panel.getByRole("button", { name: "Save key" }).click();
    await panel.locator(".key-form .error-line", { hasText: /API key/ }).waitFor();
    await panel.getByLabel("Anthropic API key").fill(key);
    await panel.getByRole("button", { name: "Save key" }).click();
    await panel.getByText("API key set, ends in …wxyz").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Send" }).isDisabled(), false);
    assert.equal(await panel.getByLabel("Your question").evaluate((e) => e === document.activeElement), true);
    assert.equal((await page.content()).includes(key), false);

    await ask(panel, "Is my VPN enough?");
    await panel.locator(".msg-assistant").first().waitFor();
    assert.equal(api.requests.at(-1).headers["x-api-key"], key);

    // Still there after a reload; the key itself never comes back from the service.
    await page.reload();
    await page.getByRole("tab", { name: "Assistant" }).click();
    await panel.getByText("API key set, ends in …wxyz").waitFor();
    const status = await (await page.request.get(service.base + "/api/ai/status")).text();
    assert.equal(status.includes(key), false);

    await panel.getByRole("button", { name: "Remove key" }).click();
    await panel.locator(".needs-key").waitFor();
    assert.equal(await panel.getByRole("button", { name: "Send" }).isDisabled(), true);
  });
});
