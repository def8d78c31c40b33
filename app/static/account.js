// The account panel: sign up, sign in and sign out through the service's /api/auth
// routes. Whether the user is signed in always comes from /api/auth/me; failure
// texts are shown exactly as the service sends them. The password lives only in
// its input field and is cleared as soon as a request with it has ended.
import { el, asText } from "./dom.js";
import { settle, failureText } from "./api.js";

// Builds the account card inside panel and asks who is signed in.
function mount(panel) {
  const heading = el("h2", { id: "account-title" }, "Account");
  const signedInBox = el("div", { hidden: true });
  const who = el("p", { class: "account-who" });
  const signOut = el("button", { class: "btn", type: "button" }, "Sign out");
  signedInBox.append(who, el("div", { class: "row actions" }, signOut));

  const form = el("form", { class: "account-form", novalidate: true, hidden: true });
  const email = el("input", {
    id: "account-email", name: "email", type: "email", autocomplete: "username",
    spellcheck: "false", required: true,
  });
  const password = el("input", {
    id: "account-password", name: "password", type: "password",
    autocomplete: "current-password", required: true,
  });
  const signIn = el("button", { class: "btn btn-primary", type: "submit" }, "Sign in");
  const signUp = el("button", { class: "btn", type: "button" }, "Create account");
  form.append(
    el("label", { for: "account-email" }, "E-mail"), email,
    el("label", { for: "account-password" }, "Password"), password,
    el("div", { class: "row actions" }, signIn, signUp),
  );

  const status = el("p", { class: "result", role: "status", "aria-live": "polite" });
  const card = el("section", { class: "card", "aria-labelledby": "account-title" },
    heading, signedInBox, form, status);
  panel.append(card);

  let busy = false;

  function say(text, kind) {
    status.textContent = text;
    status.className = "result" + (kind ? " " + kind : "");
  }

  function setBusy(on) {
    busy = on;
    card.setAttribute("aria-busy", String(on));
    for (const b of [signIn, signUp, signOut]) b.disabled = on;
  }

  function showSignedIn(user) {
    who.replaceChildren("Signed in as ", el("strong", {}, asText(user.email)));
    signedInBox.hidden = false;
    form.hidden = true;
  }

  function showSignedOut() {
    signedInBox.hidden = true;
    form.hidden = false;
  }

  // Shows what /api/auth/me says; true when signed in.
  async function refresh() {
    const reply = await settle("GET", "/api/auth/me");
    if (reply.status === 200 && reply.body && reply.body.authenticated && reply.body.user) {
      showSignedIn(reply.body.user);
      return true;
    }
    showSignedOut();
    if (reply.status !== 200) say(failureText(reply), "bad");
    return false;
  }

  // Sends the credentials to path; the password field is emptied whatever happens.
  async function sendCredentials(path) {
    if (busy) return null;
    setBusy(true);
    say(path.endsWith("signup") ? "Creating account…" : "Signing in…");
    let reply;
    try {
      reply = await settle("POST", path, { email: email.value, password: password.value });
    } finally {
      password.value = "";
      setBusy(false);
    }
    return reply;
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const reply = await sendCredentials("/api/auth/login");
    if (!reply) return;
    if (reply.status === 200 && reply.body && reply.body.ok) {
      if (await refresh()) {
        say("Signed in.", "ok");
        signOut.focus();
      } else {
        say("The account service accepted the sign-in but sent no e-mail address.", "bad");
      }
    } else {
      say(failureText(reply), "bad");
      password.focus();
    }
  });

  signUp.addEventListener("click", async () => {
    const reply = await sendCredentials("/api/auth/signup");
    if (!reply) return;
    if (reply.status === 200 && reply.body && reply.body.ok) {
      say("Account created. Sign in with your e-mail and password.", "ok");
    } else {
      say(failureText(reply), "bad");
    }
    password.focus();
  });

  signOut.addEventListener("click", async () => {
    if (busy) return;
    setBusy(true);
    const reply = await settle("POST", "/api/auth/logout");
    setBusy(false);
    if (reply.status === 200) {
      showSignedOut();
      say("Signed out.", "ok");
      email.focus();
    } else {
      say(failureText(reply), "bad");
    }
  });

  refresh();
}

const panel = document.getElementById("account-panel");
if (panel) mount(panel);
