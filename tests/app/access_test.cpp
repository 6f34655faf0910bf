// The access token: what counts as one, how a browser's cookie and a client's bearer header are
// judged, and how guessing from one address is slowed down.

#include <gtest/gtest.h>

#include <string>

#include "app/http/access.hpp"

namespace korvel::access {
namespace app_access_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "correct-horse-battery-staple";
constexpr const char* kViewer = "watch-only-token-for-the-class";

TEST(AccessToken, OnlyLongVisibleTokensAreAccepted) {
    EXPECT_FALSE(token_fault(kToken));
    EXPECT_FALSE(token_fault(std::string(kMinTokenLength, 'x')));
    EXPECT_TRUE(token_fault(std::string(kMinTokenLength - 1, 'x')));
    EXPECT_TRUE(token_fault(std::string(kMaxTokenLength + 1, 'x')));
    EXPECT_TRUE(token_fault("correct horse battery staple"));
    EXPECT_TRUE(token_fault("correct-horse-battery-\xC3\xA9"));
    // The reason never quotes the token.
    const auto fault = token_fault("secret-too-shrt");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->find("secret"), std::string::npos);

    EXPECT_EQ(trim_token_text("  abc\r\n"), "abc");
    EXPECT_EQ(trim_token_text("\n"), "");
}

TEST(AccessToken, HeaderPiecesAreTakenApartStrictly) {
    EXPECT_EQ(cookie("a=1; korvel_session=abc; b=2", kCookieName), "abc");
    EXPECT_EQ(cookie("korvel_session=\"abc\"", kCookieName), "abc");
    EXPECT_FALSE(cookie("xkorvel_session=abc", kCookieName));
    EXPECT_FALSE(cookie("", kCookieName));

    EXPECT_EQ(bearer_token("Bearer abc"), "abc");
    EXPECT_EQ(bearer_token("bearer   abc "), "abc");
    EXPECT_FALSE(bearer_token("Basic abc"));
    EXPECT_FALSE(bearer_token("Bearerabc"));
    EXPECT_FALSE(bearer_token("Bearer"));

    EXPECT_EQ(peer_address("ipv4:10.0.0.2:5000"), "10.0.0.2");
    EXPECT_EQ(peer_address("ipv6:[::1]:5000"), "::1");
    EXPECT_EQ(peer_address("127.0.0.1:80"), "127.0.0.1");
    EXPECT_EQ(peer_address("[fe80::1]:80"), "fe80::1");
}

TEST(AccessControl, WithoutATokenEverythingIsAllowed) {
    AccessControl open(std::nullopt);
    const auto now = Clock::now();
    EXPECT_FALSE(open.token_required());
    EXPECT_EQ(open.check_token("", "1.2.3.4", now), Verdict::allowed);
    EXPECT_EQ(open.check_request("", "", "1.2.3.4", now), Verdict::allowed);
    EXPECT_EQ(open.check_bearer("Bearer nonsense", "1.2.3.4", now), Verdict::allowed);
}

TEST(AccessControl, TheTokenTheCookieAndTheBearerHeader) {
    AccessControl access{std::string(kToken)};
    const auto now = Clock::now();
    ASSERT_TRUE(access.token_required());
    const std::string cookie_header = "other=1; korvel_session=" + access.cookie_value();
    // The cookie stands for the token without being it.
    EXPECT_EQ(access.cookie_value().find(kToken), std::string::npos);
    EXPECT_EQ(access.cookie_value().size(), 64u);
    EXPECT_EQ(AccessControl(std::string(kToken)).cookie_value(), access.cookie_value());
    EXPECT_NE(AccessControl(std::string(kToken) + "x").cookie_value(), access.cookie_value());

    struct Case {
        const char* name;
        Verdict verdict;
        Verdict got;
    };
    const Case cases[] = {
        {"token", Verdict::allowed, access.check_token(kToken, "a", now)},
        {"token with a byte more", Verdict::wrong, access.check_token(std::string(kToken) + "x", "a", now)},
        {"prefix of the token", Verdict::wrong, access.check_token("correct-horse", "a", now)},
        {"no token", Verdict::missing, access.check_token("", "a", now)},
        {"cookie", Verdict::allowed, access.check_request(cookie_header, "", "a", now)},
        {"wrong cookie", Verdict::wrong, access.check_request("korvel_session=00", "", "a", now)},
        {"the token as the cookie", Verdict::wrong,
         access.check_request(std::string("korvel_session=") + kToken, "", "a", now)},
        {"bearer", Verdict::allowed, access.check_request("", std::string("Bearer ") + kToken, "a", now)},
        {"wrong bearer", Verdict::wrong, access.check_bearer("Bearer nope", "a", now)},
        {"other scheme", Verdict::wrong, access.check_bearer(std::string("Basic ") + kToken, "a", now)},
        {"nothing", Verdict::missing, access.check_request("other=1", "", "a", now)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.verdict) << c.name;
}

TEST(AccessControl, TheViewerTokenAndItsCookieOnlyWatch) {
    AccessControl access{std::string(kToken), std::string(kViewer)};
    const auto now = Clock::now();
    ASSERT_TRUE(access.has_viewer());
    // Each token has its own cookie, neither of them the token.
    EXPECT_EQ(access.viewer_cookie_value().size(), 64u);
    EXPECT_NE(access.viewer_cookie_value(), access.cookie_value());
    EXPECT_NE(access.viewer_cookie_value(), AccessControl(std::string(kViewer)).cookie_value());
    const std::string full_cookie = "korvel_session=" + access.cookie_value();
    const std::string viewer_cookie = "korvel_session=" + access.viewer_cookie_value();

    struct Case {
        const char* name;
        Verdict verdict;
        Verdict got;
    };
    const Case cases[] = {
        {"token", Verdict::allowed, access.check_token(kToken, "a", now)},
        {"viewer token", Verdict::read_only, access.check_token(kViewer, "a", now)},
        {"viewer token with a byte more", Verdict::wrong,
         access.check_token(std::string(kViewer) + "x", "a", now)},
        {"cookie", Verdict::allowed, access.check_request(full_cookie, "", "a", now)},
        {"viewer cookie", Verdict::read_only, access.check_request(viewer_cookie, "", "a", now)},
        // The cookie wins over a bearer header, as it does for the full token.
        {"viewer cookie and the token", Verdict::read_only,
         access.check_request(viewer_cookie, std::string("Bearer ") + kToken, "a", now)},
        {"viewer bearer", Verdict::read_only,
         access.check_bearer(std::string("Bearer ") + kViewer, "a", now)},
        {"the viewer token as the cookie", Verdict::wrong,
         access.check_request(std::string("korvel_session=") + kViewer, "", "a", now)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.verdict) << c.name;

    // Without a full token a viewer token means nothing: everything is open anyway.
    AccessControl open(std::nullopt, std::string(kViewer));
    EXPECT_FALSE(open.has_viewer());
    EXPECT_EQ(open.check_token(kViewer, "a", now), Verdict::allowed);
}

TEST(AccessControl, OnlyWrongGuessesWaitTheRightTokenIsAlwaysAdmitted) {
    AccessControl access{std::string(kToken), std::string(kViewer)};
    const std::string cookie = "korvel_session=" + access.cookie_value();
    const auto t0 = Clock::now();
    for (int i = 0; i < FailureThrottle::kFreeFailures; ++i) {
        EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0), Verdict::wrong) << i;
    }
    // One failure more and the address must wait a second: its wrong guesses meanwhile are
    // refused as too many, but the right token and its cookie are admitted, and other
    // addresses are not held up.
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0), Verdict::wrong);
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0 + 500ms), Verdict::throttled);
    EXPECT_EQ(access.check_request("korvel_session=00", "", "10.0.0.9", t0 + 500ms), Verdict::throttled);
    EXPECT_EQ(access.retry_after_seconds("10.0.0.9", t0 + 500ms), 1);
    EXPECT_EQ(access.check_token(kToken, "10.0.0.9", t0 + 500ms), Verdict::allowed);
    EXPECT_EQ(access.check_request(cookie, "", "10.0.0.9", t0 + 500ms), Verdict::allowed);
    EXPECT_EQ(access.check_token(kViewer, "10.0.0.9", t0 + 500ms), Verdict::read_only);
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.10", t0 + 500ms), Verdict::wrong);
    // Asking without credentials is no guess.
    EXPECT_EQ(access.check_request("", "", "10.0.0.9", t0 + 500ms), Verdict::missing);

    // Each further failure doubles the wait; the successes in between cleared nothing (a
    // viewer behind the same proxy as a guesser must not reset the guesser's count).
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0 + 1s), Verdict::wrong);
    EXPECT_EQ(access.check_token(kViewer, "10.0.0.9", t0 + 1s), Verdict::read_only);
    EXPECT_EQ(access.check_token(kToken, "10.0.0.9", t0 + 1s), Verdict::allowed);
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0 + 2500ms), Verdict::throttled);
    EXPECT_EQ(access.retry_after_seconds("10.0.0.9", t0 + 2500ms), 1);
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.0.0.9", t0 + 3s), Verdict::wrong);
    EXPECT_EQ(access.retry_after_seconds("10.0.0.9", t0 + 3s), 4);
}

TEST(AccessControl, TheWholeServerAnswersOnlySoManyFailuresASecond) {
    AccessControl access{std::string(kToken)};
    const auto t0 = Clock::now();
    // Each guess from an address of its own, as from many machines (or one that forges the
    // proxy's header): past the ceiling they are refused as too many, the right token is not.
    int wrong = 0;
    int throttled = 0;
    for (int i = 0; i < 3 * FailureThrottle::kMaxFailuresPerSecond; ++i) {
        const Verdict v =
            access.check_token("guess-guess-guess", "10.1.0." + std::to_string(i), t0 + i * 10ms);
        wrong += v == Verdict::wrong;
        throttled += v == Verdict::throttled;
    }
    EXPECT_EQ(wrong, FailureThrottle::kMaxFailuresPerSecond);
    EXPECT_EQ(throttled, 2 * FailureThrottle::kMaxFailuresPerSecond);
    EXPECT_EQ(access.check_token(kToken, "10.1.0.200", t0 + 500ms), Verdict::allowed);
    // The next second answers failures again.
    EXPECT_EQ(access.check_token("guess-guess-guess", "10.1.0.201", t0 + 1100ms), Verdict::wrong);
}

TEST(AccessControl, TheWaitIsCappedAndQuietAddressesAreForgotten) {
    FailureThrottle throttle;
    auto t = Clock::now();
    for (int i = 0; i < 20; ++i, t += FailureThrottle::kMaxWait) EXPECT_TRUE(throttle.failed("a", t));
    EXPECT_EQ(throttle.wait_left("a", t - FailureThrottle::kMaxWait), FailureThrottle::kMaxWait);
    // While it waits a failure does not count (and does not lengthen the wait).
    EXPECT_FALSE(throttle.failed("a", t - 1s));
    EXPECT_EQ(throttle.wait_left("a", t - 1s), 1s);
    // Ten quiet minutes later the count starts again from the free failures.
    t += FailureThrottle::kForgetAfter;
    EXPECT_TRUE(throttle.failed("a", t));
    EXPECT_EQ(throttle.wait_left("a", t), Clock::duration::zero());
}

TEST(AccessControl, ABlockedAddressIsNotForgottenToMakeRoomForOthers) {
    // A guesser keeps failing whenever its wait is over, while failures from more addresses
    // than the table holds come in as fast as the server answers them. Forgotten, the guesser
    // would start again with free failures; kept, each new failure waits the longest.
    FailureThrottle throttle;
    auto t = Clock::now();
    std::size_t others = 0;
    while (others < FailureThrottle::kMaxAddresses + 200) {
        if (throttle.wait_left("guesser", t) == Clock::duration::zero()) {
            ASSERT_TRUE(throttle.failed("guesser", t));
        }
        while (throttle.failed("10.2." + std::to_string(others), t)) ++others;
        t += 1s;
    }
    t += throttle.wait_left("guesser", t);
    ASSERT_TRUE(throttle.failed("guesser", t));
    EXPECT_EQ(throttle.wait_left("guesser", t), FailureThrottle::kMaxWait);
}

}  // namespace
}  // namespace app_access_test
}  // namespace korvel::access
