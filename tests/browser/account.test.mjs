// The account panel in a real browser, against the service and a stand-in account
// service that records what it is sent.
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, openMapPage, startFake, startService } from "./panels_support.mjs";

let account, service, browser, page;

before(async () => {
  account = await startFake(({ path, body }) => {
    if (path === "/api/auth/signup") {
      return body.email === "taken@example.com"
        ? { status: 409, body: { ok: false, error: "That address already has an account — sign in." } }
        : { body: { ok: true } };
    }
    if (body.password === "right horse") {
      return { body: { ok: true, email: body.email, user_id: "u-1", access_token: "AT-secret" } };
    }
    return { status: 401, body: { ok: false, error: "Wrong email or password ✗" } };
  });
  service = await startService({ QORL_API: account.base + "/" });
  browser = await launchBrowser();
  page = await openMapPage(browser.context, service);
  await page.getByRole("tab", { name: "Account" }).click();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await account?.close();
});

const panel = () => page.locator("#account-panel");
const statusText = () => panel().getByRole("status");

async function submitWith(email, password, how) {
  await panel().getByLabel("E-mail").fill(email);
  await panel().getByLabel("Password").fill(password);
  if (how === "enter") await panel().getByLabel("Password").press("Enter");
  else await panel().getByRole("button", { name: how }).click();
}

test("a failed sign-in shows the service's text and clears the password", async () => {
  await submitWith("  Zoë@Example.COM ", "wrong one", "enter");
  await assertText(statusText(), "Wrong email or password ✗");
  assert.equal(await panel().getByLabel("Password").inputValue(), "");
  const sent = account.requests.at(-1);
  assert.equal(sent.path, "/api/auth/login");
  assert.deepEqual(sent.body, { email: "zoë@example.com", password: "wrong one" });
});

test("creating an account does not sign in; its failures show as sent", async () => {
  await submitWith("taken@example.com", "pw", "Create account");
  await assertText(statusText(), "That address already has an account — sign in.");
  await submitWith("new@example.com", "pw", "Create account");
  await assertText(statusText(), "Account created. Sign in with your e-mail and password.");
  assert.equal(await panel().getByLabel("Password").inputValue(), "");
  assert.equal(account.requests.at(-1).path, "/api/auth/signup");
  assert.equal(await panel().getByRole("button", { name: "Sign out" }).isVisible(), false);
});

test("signing in shows the e-mail, survives a reload and keeps tokens in the file", async () => {
  await submitWith("Zoë@example.com", "right horse", "Sign in");
  await assertText(panel().locator(".account-who"), "Signed in as zoë@example.com");
  assert.equal(await panel().getByLabel("Password").inputValue(), "");
  assert.equal(await page.evaluate(() => document.body.innerHTML.includes("right horse")), false);

  const file = join(service.home, ".qorl", "session.json");
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.match(readFileSync(file, "utf8"), /^\{"email": "zo\\u00eb@example\.com", "user_id": "u-1", "access_token": "AT-secret", /);

  await page.reload();
  await page.getByRole("tab", { name: "Account" }).click();
  await assertText(panel().locator(".account-who"), "Signed in as zoë@example.com");
});

test("signing out is local and brings the form back, usable from the keyboard", async () => {
  const asked = account.requests.length;
  await panel().getByRole("button", { name: "Sign out" }).focus();
  await page.keyboard.press("Enter");
  await assertText(statusText(), "Signed out.");
  assert.equal(account.requests.length, asked);
  assert.equal(await panel().getByLabel("E-mail").isVisible(), true);
  // Everything fits the smallest window.
  const box = await panel().locator(".card").boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 940, JSON.stringify(box));
});

async function assertText(locator, expected) {
  await locator.filter({ hasText: expected }).waitFor({ timeout: 10000 });
  assert.equal((await locator.textContent()).trim(), expected);
}
