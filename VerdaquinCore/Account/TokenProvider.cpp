#include "VerdaquinCore/Account/TokenProvider.hpp"

#include "VerdaquinCore/Account/APIBase.hpp"
#include "VerdaquinCore/Account/PlatformRequest.hpp"
#include "VerdaquinCore/Support/Log.hpp"
#include "VerdaquinCore/Support/Url.hpp"

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cmath>
#include <exception>
#include <mutex>
#include <vector>

namespace verdaquin {

namespace asio = boost::asio;

namespace {

// A caller waiting for a refresh, with the executor it must be resumed on.
struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(std::exception_ptr, std::string)> handler;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// One running refresh and the callers waiting for its outcome.
struct Refresh {
    std::vector<WaiterPtr> waiters; // guarded by State::lock
};

// Resumes a waiter on its own executor. Its cancellation slot is cleared there, on the thread
// that emits it, before the handler runs.
void resume(WaiterPtr waiter, std::exception_ptr error, std::string token) {
    auto executor = waiter->executor;
    asio::post(executor, [waiter = std::move(waiter), error, token = std::move(token)]() mutable {
        waiter->handler.get_cancellation_slot().clear();
        std::move(waiter->handler)(error, std::move(token));
    });
}

} // namespace

struct TokenProvider::State {
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<HTTPSession> session;
    std::shared_ptr<const Clock> clock;

    std::mutex lock;
    std::shared_ptr<Refresh> inflight; // guarded by lock
};

namespace {

// A waiter whose connection is cancelled (the engine stopping) leaves the refresh at once with
// operation_aborted instead of waiting for the token request to end: its loop may be gone by then.
// The refresh itself runs on; its outcome still reaches the store and the other waiters.
struct LeaveRefresh {
    std::weak_ptr<TokenProvider::State> state;
    std::weak_ptr<Refresh> refresh;
    const Waiter* waiter; // owns this handler through its slot, so it outlives every call

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        auto lockedState = state.lock();
        auto lockedRefresh = refresh.lock();
        if (!lockedState || !lockedRefresh) return;
        WaiterPtr leaving;
        {
            std::lock_guard<std::mutex> guard(lockedState->lock);
            auto& waiters = lockedRefresh->waiters;
            auto it = std::find_if(waiters.begin(), waiters.end(),
                                   [this](const WaiterPtr& w) { return w.get() == waiter; });
            if (it == waiters.end()) return; // already being resumed with the outcome
            leaving = std::move(*it);
            waiters.erase(it);
        }
        resume(std::move(leaving),
               std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)), {});
    }
};

} // namespace

namespace {

using State = TokenProvider::State;

// Lifetimes beyond this are treated as this, so "now + lifetime" stays representable whatever
// number the platform sends.
constexpr double maxLifetimeSeconds = 100.0 * 365 * 86400;

std::chrono::system_clock::duration lifetimeFrom(const Json& answer) {
    auto it = answer.find("expiresIn");
    if (it == answer.end() || !it->is_number())
        return std::chrono::duration_cast<std::chrono::system_clock::duration>(
            TokenProvider::defaultLifetime);
    double seconds = it->get<double>();
    if (!std::isfinite(seconds)) seconds = 0;
    seconds = std::clamp(seconds, -maxLifetimeSeconds, maxLifetimeSeconds);
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// The token request for `session`, run once per refresh on the HTTP session's loop.
asio::awaitable<std::string> requestToken(std::shared_ptr<State> state, DeviceSession session) {
    auto apiBase = APIBase::validate(session.apiBase);
    if (!apiBase) throw VerdaquinAuthError::notSignedIn();

    HTTPRequest request = makePlatformJSONPost(appendingPath(apiBase->url.buffer(), "v1/ai-proxy/token"),
                                               Json{{"refreshCredential", session.refreshCredential}});
    // Operations are made before they are awaited throughout: g++ 12 mishandles temporaries
    // (such as by-value arguments) that live inside a co_await expression.
    auto sending = sendPlatformRequest(state->session, std::move(request));
    const HTTPResponse response = co_await std::move(sending);

    if (response.status == 401 || response.status == 403) throw VerdaquinAuthError::rejected();
    if (response.status != 200) throw authErrorFromAnswer(response.status, response.body);

    std::string token;
    std::chrono::system_clock::duration lifetime{};
    try {
        const Json answer = parseJSON(response.body);
        token = json::requireString(answer, "token");
        lifetime = lifetimeFrom(answer);
    } catch (const JSONDecodeError&) {
        throw VerdaquinAuthError::malformedResponse();
    }

    DeviceSession refreshed = std::move(session);
    refreshed.token = token;
    refreshed.tokenExpiresAt = state->clock->now() + lifetime;
    try {
        // Only over the same sign-in: a sign-out (or a new sign-in) that happened while the
        // request ran must not be undone by this refresh.
        state->store->saveRefreshed(refreshed);
    } catch (const std::exception&) {
        // The token is good even when it cannot be kept; the next call refreshes again.
    }
    log::auth().info("device token refreshed");
    co_return token;
}

// Completes a refresh: it stops being the one in flight (so the next caller starts afresh), then
// every waiter is resumed on its own executor with the shared outcome.
struct RefreshDone {
    std::shared_ptr<State> state;
    std::shared_ptr<Refresh> refresh;

    void operator()(std::exception_ptr error, std::string token) const {
        std::vector<WaiterPtr> waiters;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (state->inflight == refresh) state->inflight.reset();
            waiters.swap(refresh->waiters);
        }
        for (auto& waiter : waiters) resume(std::move(waiter), error, token);
    }
};

void startOrJoin(std::shared_ptr<State> state, DeviceSession session, WaiterPtr waiter) {
    std::shared_ptr<Refresh> refresh;
    bool joined = false;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        joined = state->inflight != nullptr;
        refresh = joined ? state->inflight : std::make_shared<Refresh>();
        // Armed here, on the waiter's own loop, before the refresh can resume it.
        auto slot = waiter->handler.get_cancellation_slot();
        if (slot.is_connected()) slot.emplace<LeaveRefresh>(state, refresh, waiter.get());
        refresh->waiters.push_back(std::move(waiter));
        if (!joined) state->inflight = refresh;
    }
    if (joined) return;
    auto loop = state->session->executor();
    asio::co_spawn(loop, requestToken(state, std::move(session)), RefreshDone{state, refresh});
}

struct JoinRefresh {
    template <typename Handler>
    void operator()(Handler&& handler, std::shared_ptr<State> state, DeviceSession session) const {
        asio::any_io_executor executor = asio::get_associated_executor(handler, state->session->executor());
        startOrJoin(std::move(state), std::move(session),
                    std::make_shared<Waiter>(Waiter{std::move(executor), std::forward<Handler>(handler)}));
    }
};

// Waits for the refresh in flight, starting one for `session` when none runs.
asio::awaitable<std::string> coalescedRefresh(std::shared_ptr<State> state, DeviceSession session) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::string)>(
        JoinRefresh{}, asio::use_awaitable, std::move(state), std::move(session));
}

DeviceSession storedSession(const State& state) {
    auto session = state.store->load();
    if (!session) throw VerdaquinAuthError::notSignedIn();
    return std::move(*session);
}

asio::awaitable<std::string> obtainValidToken(std::shared_ptr<State> state, DeviceSession session) {
    if (session.token && session.tokenExpiresAt &&
        *session.tokenExpiresAt - state->clock->now() > TokenProvider::expiryMargin)
        co_return *session.token;
    auto refresh = coalescedRefresh(std::move(state), std::move(session));
    std::string token = co_await std::move(refresh);
    co_return token;
}

asio::awaitable<std::string> obtainFreshToken(std::shared_ptr<State> state, DeviceSession session) {
    auto refresh = coalescedRefresh(std::move(state), std::move(session));
    std::string token = co_await std::move(refresh);
    co_return token;
}

} // namespace

TokenProvider::TokenProvider(std::shared_ptr<SessionStore> store, std::shared_ptr<HTTPSession> session,
                             std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    state_->session = std::move(session);
    state_->clock = std::move(clock);
}

TokenProvider::~TokenProvider() = default;

asio::awaitable<std::string> TokenProvider::validToken() {
    return obtainValidToken(state_, storedSession(*state_));
}

asio::awaitable<std::string> TokenProvider::forceRefresh() {
    return obtainFreshToken(state_, storedSession(*state_));
}

asio::awaitable<std::string> TokenProvider::validToken(DeviceSession session) {
    return obtainValidToken(state_, std::move(session));
}

asio::awaitable<std::string> TokenProvider::forceRefresh(DeviceSession session) {
    return obtainFreshToken(state_, std::move(session));
}

} // namespace verdaquin
