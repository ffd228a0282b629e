#include "VerdaquinCore/HTTPClient/ErrorDescription.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "VerdaquinCore/HTTPClient/URLError.hpp"

namespace verdaquin {

namespace {
std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // "verdaquin::URLError" -> "URLError", "std::system_error" -> "system_error".
    if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
    return name;
}
} // namespace

std::string describeError(const std::exception& error) {
    if (auto* url = dynamic_cast<const URLError*>(&error)) {
        const std::string code = "URLError " + std::to_string(url->code());
        return url->explanation().empty() ? code : url->explanation() + " (" + code + ")";
    }
    return typeName(error);
}

std::string describeError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
    }
    return "unknown";
}

} // namespace verdaquin
