// The privacy assistant "Qorl Copilot": a chat and a data-breach triage sent to
// Anthropic's Messages API under a fixed persona prompt. Keeps no state between
// requests; the API key is looked up anew for every request and never logged.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qorl {

using json = nlohmann::ordered_json;

// The persona prompt: seven lines joined by "\n", no line feed at the end.
inline constexpr std::string_view COPILOT_SYSTEM =
    "You are Qorl Copilot, the privacy & security assistant built into Qorl \u2014 a "
    "location-privacy, VPN and encrypted-vault app. Help the user stay private and secure: "
    "breaches, VPNs, 2FA, password hygiene, phishing, metadata, and safe device settings.\n"
    "Rules:\n"
    "- Be concise and concrete. Prefer short numbered steps over essays.\n"
    "- NEVER ask for passwords, recovery codes, 2FA codes or private keys. If the user pastes "
    "one, tell them to stop and rotate it.\n"
    "- You cannot see their vault, device or account \u2014 never pretend to.\n"
    "- Only lawful privacy/security help. Refuse stalking, evading law enforcement, fraud, or "
    "accessing accounts that aren't the user's own.\n"
    "- Plain text, no markdown headings, short lines.";

// Appended to the persona prompt for a triage, as its eighth line.
inline constexpr std::string_view TRIAGE_ADDITION =
    "\nYou are triaging a data-breach result. First line: severity as LOW / MEDIUM / HIGH. "
    "Then 3-6 numbered steps, most urgent first.";

// The reply text when ok, else the failure text.
struct AiAnswer {
  bool ok = false;
  std::string text;
};

// Asked while a request to the API runs: true stops it (the page went away).
using Cancelled = std::function<bool()>;

// The model for a QORL_AI_MODEL value: "claude-sonnet-5" when absent (null).
std::string ai_model_from(const char* qorl_ai_model);

// MODEL: fixed from QORL_AI_MODEL at first use.
const std::string& ai_model();

// True when ANTHROPIC_API_KEY is present and not empty.
bool configured();

// Sends the usable messages of the page's list (the last 12, each cut to 6000 code
// points; "Hi" when none is usable) with the persona prompt.
AiAnswer chat(const json& messages, const Cancelled& cancelled = {});

// A prioritised plan for an e-mail found in breaches (findings: array of texts or null).
AiAnswer breach(const std::string& email, const json& findings,
                const Cancelled& cancelled = {});

}  // namespace qorl
