#include "VerdaquinCore/Rules/AgentRules.hpp"

namespace verdaquin {

// The rule set in force until a cached or fetched one replaces it. Order matters: host entries
// and their rules are searched front to back, first match wins.
std::string_view AgentRules::embeddedDefaultJSON() {
    static constexpr std::string_view text = R"RULES({"version": 1, "hosts": [
{"host": "api.anthropic.com", "rules": [{"path": "/v1/messages", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "claude.ai", "rules": [{"path": "/api/organizations/*/chat_conversations/*/completion", "rule": "route", "method": "POST"}, {"path": "/v1/code/sessions/*/events", "rule": "route", "method": "GET"}, {"path": "/v1/code/sessions/*/events", "rule": "route", "method": "POST"}, {"path": "/v1/sessions/*/events", "rule": "route", "method": "GET"}, {"path": "/v1/sessions/*/events", "rule": "route", "method": "POST"}, {"path": "/v1/sessions/ws", "rule": "route", "transport": "websocket"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "api.openai.com", "rules": [{"path": "/v1/chat/completions", "rule": "route", "method": "POST"}, {"path": "/v1/responses", "rule": "route", "method": "POST"}, {"path": "/v1/responses/*", "rule": "route", "method": "GET"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "chatgpt.com", "rules": [{"path": "/backend-api/codex/responses", "rule": "route"}, {"path": "/backend-api/conversation", "rule": "route"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "www.chatgpt.com", "rules": [{"path": "/backend-api/codex/responses", "rule": "route"}, {"path": "/backend-api/conversation", "rule": "route"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "chat.openai.com", "rules": [{"path": "/backend-api/codex/responses", "rule": "route"}, {"path": "/backend-api/conversation", "rule": "route"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "ab.chatgpt.com", "rules": [{"path": "/backend-api/codex/responses", "rule": "route"}, {"path": "/backend-api/conversation", "rule": "route"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "ws.chatgpt.com", "rules": [{"path": "/backend-api/codex/responses", "rule": "route"}, {"path": "/backend-api/conversation", "rule": "route"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "bedrock-runtime.*.amazonaws.com", "rules": [{"path": "/model/*/converse", "rule": "route", "method": "POST"}, {"path": "/model/*/converse-stream", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke-with-response-stream", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "bedrock.*.amazonaws.com", "rules": [{"path": "/model/*/converse", "rule": "route", "method": "POST"}, {"path": "/model/*/converse-stream", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke-with-response-stream", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "bedrock-agent.*.amazonaws.com", "rules": [{"path": "/model/*/converse", "rule": "route", "method": "POST"}, {"path": "/model/*/converse-stream", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke-with-response-stream", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "bedrock-agent-runtime.*.amazonaws.com", "rules": [{"path": "/model/*/converse", "rule": "route", "method": "POST"}, {"path": "/model/*/converse-stream", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke-with-response-stream", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "bedrock-runtime-fips.*.amazonaws.com", "rules": [{"path": "/model/*/converse", "rule": "route", "method": "POST"}, {"path": "/model/*/converse-stream", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke", "rule": "route", "method": "POST"}, {"path": "/model/*/invoke-with-response-stream", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.openai.azure.com", "rules": [{"path": "*/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/openai/v1/responses", "rule": "route", "method": "POST"}, {"path": "*/openai/responses", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.privatelink.openai.azure.com", "rules": [{"path": "*/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/openai/v1/responses", "rule": "route", "method": "POST"}, {"path": "*/openai/responses", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.services.ai.azure.com", "rules": [{"path": "*/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/openai/v1/responses", "rule": "route", "method": "POST"}, {"path": "*/openai/responses", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.privatelink.services.ai.azure.com", "rules": [{"path": "*/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/openai/v1/responses", "rule": "route", "method": "POST"}, {"path": "*/openai/responses", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.cognitiveservices.azure.com", "rules": [{"path": "*/openai/*/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/openai/v1/responses", "rule": "route", "method": "POST"}, {"path": "*/openai/responses", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "generativelanguage.googleapis.com", "rules": [{"path": "*:generateContent", "rule": "route", "method": "POST"}, {"path": "*:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "cloudcode-pa.googleapis.com", "rules": [{"path": "/v1internal:generateContent", "rule": "route", "method": "POST"}, {"path": "/v1internal:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "aiplatform.googleapis.com", "rules": [{"path": "*:generateContent", "rule": "route", "method": "POST"}, {"path": "*:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "*/openapi/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/v1beta/openai/chat/completions", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*-aiplatform.googleapis.com", "rules": [{"path": "*:generateContent", "rule": "route", "method": "POST"}, {"path": "*:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "*/openapi/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/v1beta/openai/chat/completions", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "aiplatform.*.rep.googleapis.com", "rules": [{"path": "*:generateContent", "rule": "route", "method": "POST"}, {"path": "*:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "*/openapi/chat/completions", "rule": "route", "method": "POST"}, {"path": "*/v1beta/openai/chat/completions", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "jules.googleapis.com", "rules": [{"path": "*:generateContent", "rule": "route", "method": "POST"}, {"path": "*:streamGenerateContent", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.cursor.sh", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.cursorapi.com", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.cursor-cdn.com", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.api5.cursor.sh", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.*.api5.cursor.sh", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]},
{"host": "*.gcpp.cursor.sh", "rules": [{"path": "/agent.v1.AgentService/RunSSE", "rule": "route", "method": "POST"}, {"path": "/*", "rule": "pass-through"}]}
]}
)RULES";
    return text;
}

} // namespace verdaquin
