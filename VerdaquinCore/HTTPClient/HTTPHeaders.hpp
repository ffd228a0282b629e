#pragma once
// The header vocabulary now lives in the HTTP subsystem, which both sides of the proxy share; this
// name stays for the HTTP client's headers until they name the new place.
#include "VerdaquinCore/HTTP/HTTPHeaders.hpp"
