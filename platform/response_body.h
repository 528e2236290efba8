// Which answers carry a body: one rule for the server, which sends no body bytes of a plug-in where
// none may follow, and for plug-ins that frame a program's output. A client (or a proxy) reads no
// body after such a head, so bytes sent there would be read as the next answer on the connection.
#pragma once

namespace kovra::platform {

// 1xx, 204 and 304 answers end with their head.
constexpr bool IsBodilessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Neither does any answer to HEAD carry a body.
constexpr bool AnswerCarriesBody(int status, bool head_request) { return !head_request && !IsBodilessStatus(status); }

}  // namespace kovra::platform
