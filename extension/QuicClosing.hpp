#pragma once
// QuicClosing: how `verdaquin run --transparent` sets up the closing of QUIC to covered hosts:
// the --close-quic choice, the queue number a run uses, and a QuicCapture in the capture's table
// and scope that asks the engine which hosts it intercepts. Main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "VerdaquinCore/Capture/QuicCapture.hpp"
#include "VerdaquinCore/Capture/NftablesCapture.hpp"

namespace verdaquin {

class InterceptEngine;

struct QuicClosing {
    /// The --close-quic values; "off" leaves UDP alone.
    static constexpr const char* drop = "drop";
    static constexpr const char* reject = "reject";
    static constexpr const char* off = "off";

    /// The netfilter queue of a run capturing in `table`: runs for different accounts (each with
    /// a table of its own) capture side by side, so each has a queue number of its own.
    static std::uint16_t defaultQueueNumber(const std::string& table);

    /// Starts closing QUIC (`closeBy`: drop or reject) in `capture`'s table for the flows of
    /// `scope`, judged on `loop` with `engine`'s decisions. Nothing when `closeBy` is off.
    static std::unique_ptr<QuicCapture> start(boost::asio::io_context& loop, NftablesCapture& capture,
                                              const NftablesCapture::Scope& scope, const std::string& closeBy,
                                              std::optional<std::uint16_t> queueNumber,
                                              std::weak_ptr<InterceptEngine> engine);

    /// The startup banner's line on UDP: what happens to QUIC.
    static std::string bannerLine(const QuicCapture* quic, const std::string& closeBy);
};

} // namespace verdaquin
