// The assistant panel: a chat with Qorl Copilot and a data-breach triage, through the
// service's /api/ai routes. The service keeps no conversation, so the page keeps it
// and sends it whole with every question. Answers can take up to a minute: each wait
// shows its seconds and can be cancelled, which leaves the panel as it was before.
import { el, asText, secondsClock } from "./dom.js";
import { get, settle, failureText } from "./api.js";

// Builds the chat and triage cards inside panel and asks whether a key is set.
function mount(panel) {
  // --- the API key -------------------------------------------------------------

  // Without a key the panel says so and offers to keep one; with one it says where it
  // comes from and its last four characters (the service never sends more).
  let haveKey = false;
  const keyInput = el("input", {
    id: "ai-key", type: "password", autocomplete: "off", spellcheck: "false",
    placeholder: "sk-ant-…",
  });
  const keySave = el("button", { class: "btn btn-primary", type: "submit" }, "Save key");
  const keyError = el("p", { class: "error-line", role: "alert" });
  const keyForm = el("form", { class: "key-form" },
    el("label", { for: "ai-key" }, "Anthropic API key"),
    el("div", { class: "row" }, keyInput, keySave),
    el("p", { class: "hint" },
      "Kept in ~/.qorl/settings.json on this computer, readable only by you. ",
      el("code", {}, "ANTHROPIC_API_KEY"), " in the service's environment takes precedence."),
    keyError);
  const keyNotice = el("div", { class: "needs-key", role: "note", hidden: true },
    el("strong", {}, "Copilot is off."),
    " Enter an Anthropic API key below, or set ",
    el("code", {}, "ANTHROPIC_API_KEY"),
    " in the environment of the Qorl service and start it again.",
    keyForm);
  const keyRemove = el("button", { class: "btn btn-small", type: "button" }, "Remove key");
  const keyText = el("span", {});
  const keyLine = el("p", { class: "hint key-line", hidden: true }, keyText, " ", keyRemove);
  const modelLine = el("p", { class: "hint" });

  function showStatus(status) {
    haveKey = Boolean(status && status.configured);
    keyNotice.hidden = haveKey;
    keyLine.hidden = !haveKey;
    keyRemove.hidden = !(status && status.key_source === "settings");
    if (haveKey) {
      const from = status.key_source === "environment" ? "from ANTHROPIC_API_KEY" : "set";
      keyText.textContent = "API key " + from + ", ends in …" + asText(status.key_ends_in);
    }
    modelLine.textContent = haveKey ? "Model: " + asText(status.model) : "";
    for (const button of [send, triageRun]) button.disabled = !haveKey;
  }

  function showNeedsKey(on) {
    if (on) showStatus({ configured: false });
  }

  keyForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    keyError.textContent = "";
    keySave.disabled = true;
    const reply = await settle("POST", "/api/ai/key", { key: keyInput.value.trim() });
    keySave.disabled = false;
    if (reply.status === 200 && reply.body) {
      keyInput.value = "";
      showStatus(reply.body);
      question.focus();
    } else {
      keyError.textContent = reply.body && reply.body.detail ? asText(reply.body.detail) : failureText(reply);
    }
  });
  keyRemove.addEventListener("click", async () => {
    const reply = await settle("POST", "/api/ai/key/remove", {});
    if (reply.status === 200 && reply.body) {
      showStatus(reply.body);
      keyInput.focus();
    }
  });

  // --- a wait with seconds and a Cancel button ----------------------------------

  // One request at a time per form: start() gives the AbortSignal, end() tidies up.
  function makeWaiter(label) {
    const seconds = el("strong", {}, "0 s");
    const cancel = el("button", { class: "btn btn-small", type: "button" }, "Cancel");
    const box = el("div", { class: "warm-progress", role: "status", hidden: true },
      el("span", { class: "spinner", "aria-hidden": "true" }),
      el("span", {}, label + " "), seconds, cancel);
    let controller = null;
    let stop = null;
    cancel.addEventListener("click", () => {
      if (controller) controller.abort();
    });
    return {
      box,
      get busy() {
        return controller !== null;
      },
      start() {
        controller = new AbortController();
        stop = secondsClock(seconds);
        box.hidden = false;
        return controller.signal;
      },
      end() {
        stop();
        stop = null;
        controller = null;
        box.hidden = true;
      },
    };
  }

  // --- chat --------------------------------------------------------------------

  const conversation = []; // {role, content} in order, as the API expects them
  const log = el("div", {
    class: "chat-log", role: "log", "aria-live": "polite", "aria-label": "Conversation",
    tabindex: "0",
  });
  const emptyLog = el("p", { class: "muted chat-empty" },
    "Ask about breaches, VPNs, 2FA, passwords or phishing.");
  log.append(emptyLog);
  const question = el("textarea", {
    id: "chat-input", rows: "3", placeholder: "Ask Copilot…  (Enter sends, Shift+Enter adds a line)",
  });
  const send = el("button", { class: "btn btn-primary", type: "submit" }, "Send");
  const clear = el("button", { class: "btn", type: "button" }, "New conversation");
  const chatWait = makeWaiter("Copilot is thinking…");
  const chatError = el("p", { class: "error-line", role: "alert" });
  const chatForm = el("form", { class: "chat-form" },
    el("label", { for: "chat-input", class: "sr-only" }, "Your question"),
    question,
    el("div", { class: "row actions" }, send, clear),
    chatWait.box, chatError);

  function addBubble(role, text) {
    emptyLog.remove();
    const bubble = el("div", { class: "msg msg-" + role },
      el("span", { class: "sr-only" }, role === "user" ? "You: " : "Copilot: "),
      text);
    log.append(bubble);
    log.scrollTop = log.scrollHeight;
    return bubble;
  }

  async function ask() {
    const text = question.value.trim();
    if (!text || chatWait.busy || !haveKey) return;
    chatError.textContent = "";
    conversation.push({ role: "user", content: text });
    const bubble = addBubble("user", text);
    question.value = "";
    send.disabled = true;
    const reply = await settle("POST", "/api/ai/chat", { messages: conversation }, chatWait.start());
    chatWait.end();
    send.disabled = !haveKey;
    if (reply.status === 200 && reply.body && reply.body.ok) {
      showNeedsKey(false);
      const answer = asText(reply.body.reply);
      conversation.push({ role: "assistant", content: answer });
      addBubble("assistant", answer || "(no answer)");
    } else {
      // The question goes back into the box so that it can be sent again.
      conversation.pop();
      bubble.remove();
      if (!conversation.length) log.append(emptyLog);
      if (!question.value) question.value = text;
      if (reply.body && reply.body.needsKey) showNeedsKey(true);
      chatError.textContent = failureText(reply);
    }
    question.focus();
  }

  chatForm.addEventListener("submit", (event) => {
    event.preventDefault();
    ask();
  });
  question.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      ask();
    }
  });
  clear.addEventListener("click", () => {
    if (chatWait.busy) return;
    conversation.length = 0;
    log.replaceChildren(emptyLog);
    chatError.textContent = "";
    question.focus();
  });

  // --- breach triage ---------------------------------------------------------------

  const triageEmail = el("input", {
    id: "triage-email", type: "email", autocomplete: "email", spellcheck: "false", required: true,
  });
  const triageFindings = el("textarea", {
    id: "triage-findings", rows: "4", placeholder: "One breach per line, e.g. LinkedIn 2016",
  });
  const triageRun = el("button", { class: "btn btn-primary", type: "submit" }, "Get a plan");
  const triageWait = makeWaiter("Triaging…");
  const triageError = el("p", { class: "error-line", role: "alert" });
  const plan = el("div", { class: "triage-plan", role: "region", "aria-label": "Plan", hidden: true });
  const triageForm = el("form", { class: "triage-form", novalidate: true },
    el("label", { for: "triage-email" }, "E-mail address"), triageEmail,
    el("label", { for: "triage-findings" }, "Breaches it appeared in (optional)"), triageFindings,
    el("div", { class: "row actions" }, triageRun),
    triageWait.box, triageError, plan);

  triageForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (triageWait.busy || !haveKey) return;
    const email = triageEmail.value.trim();
    if (!email) {
      triageError.textContent = "Enter the e-mail address to check.";
      triageEmail.focus();
      return;
    }
    const findings = triageFindings.value.split("\n").map((s) => s.trim()).filter(Boolean);
    triageError.textContent = "";
    triageRun.disabled = true;
    const reply = await settle("POST", "/api/ai/breach", { email, findings }, triageWait.start());
    triageWait.end();
    triageRun.disabled = !haveKey;
    if (reply.status === 200 && reply.body && reply.body.ok) {
      showNeedsKey(false);
      plan.textContent = asText(reply.body.analysis) || "(no answer)";
      plan.hidden = false;
      plan.focus();
    } else {
      if (reply.body && reply.body.needsKey) showNeedsKey(true);
      triageError.textContent = failureText(reply);
    }
  });
  plan.setAttribute("tabindex", "-1");

  // --- layout and start ----------------------------------------------------------

  panel.append(
    el("section", { class: "card", "aria-labelledby": "chat-title" },
      el("h2", { id: "chat-title" }, "Assistant"), keyNotice, keyLine, modelLine, log, chatForm),
    el("section", { class: "card", "aria-labelledby": "triage-title" },
      el("h2", { id: "triage-title" }, "Breach triage"),
      el("p", { class: "hint" },
        "Turns a breach check result into a short, prioritised plan. Never paste passwords."),
      triageForm));

  (async () => {
    try {
      const { body: status } = await get("/api/ai/status");
      showStatus(status);
    } catch (e) {
      modelLine.textContent = "";
    }
  })();
}

const panel = document.getElementById("assistant-panel");
if (panel) mount(panel);
