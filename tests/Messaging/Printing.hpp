#pragma once
// Readable GoogleTest failure messages for the status records: their JSON text.

#include <ostream>

#include "VerdaquinCore/Messaging/EngineStatus.hpp"
#include "VerdaquinCore/Support/Json.hpp"

namespace verdaquin {

inline void PrintTo(const EngineNotice& notice, std::ostream* out) { *out << writeJSON(notice.toJSON()); }
inline void PrintTo(const EngineStatus& status, std::ostream* out) { *out << writeJSON(status.toJSON()); }

} // namespace verdaquin
