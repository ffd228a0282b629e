#pragma once
// Where a system program lives: on PATH, else in the standard directories (/usr/local/sbin,
// /usr/sbin, /sbin, ...). Administration tools (nft, iptables, update-ca-certificates) live in
// sbin, which a user's PATH (and sudo's, on some systems) leaves out. Any thread.

#include <optional>
#include <string>

namespace verdaquin {

/// The path of the executable regular file `name` (a bare name), or nothing.
std::optional<std::string> systemProgram(const std::string& name);

} // namespace verdaquin
