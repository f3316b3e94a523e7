// SPDX-License-Identifier: GPL-2.0-or-later
// The package's polkit rule, run in duktape (the JavaScript engine of Debian 12's
// polkitd) inside the objects polkitd gives a rule: which systemd unit requests it
// grants, and to whom.
#include <duktape.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// TALVEX_SOURCE_DIR has to be a string literal, since the compiler joins it with the path. The
// rule tested is therefore the one in the source tree, not an installed copy.
const char *RULE_FILE = TALVEX_SOURCE_DIR "/contrib/polkit/60-talvex-addrwatchd.rules";

// polkitd's rule environment: Action with lookup() over its details, Subject with
// user and groups, polkit.addRule, polkit.Result, and the first result that is not
// null or undefined wins.
const char *POLKIT_ENVIRONMENT = R"js(
function Action(id, details) {
    this.id = id;
    for (var k in details) this["_detail_" + k] = details[k];
    this.lookup = function(name) { return this["_detail_" + name]; };
}
function Subject(user) {
    this.user = user;
    this.groups = [user];
    this.local = false;
    this.active = false;
    this.isInGroup = function(g) { return this.groups.indexOf(g) >= 0; };
}
var polkit = {
    _ruleFuncs: [],
    addRule: function(f) { this._ruleFuncs.push(f); },
    addAdminRule: function(f) {},
    log: function(m) {},
    Result: { NO: "no", YES: "yes", AUTH_SELF: "auth_self", AUTH_SELF_KEEP: "auth_self_keep",
              AUTH_ADMIN: "auth_admin", AUTH_ADMIN_KEEP: "auth_admin_keep", NOT_HANDLED: null }
};
function decide(id, unit, verb, user) {
    var a = new Action(id, { unit: unit, verb: verb }), s = new Subject(user);
    for (var n = 0; n < polkit._ruleFuncs.length; n++) {
        var r = polkit._ruleFuncs[n](a, s);
        if (r) return r;
    }
    return "not handled";
}
)js";

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that.
std::string read_text(const char *path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each test gets its own fixture object and so its own JavaScript heap; rules registered in one
// test cannot reach another.
class PolkitRule : public ::testing::Test {
protected:
    // The environment has to be evaluated before the rule file, which needs the global polkit
    // object to register its function.
    void SetUp() override {
        ctx_ = duk_create_heap_default();
        ASSERT_NE(ctx_, nullptr);
        // The call leaves exactly one value on the stack, the result or the error. On failure the
        // message is read from the top; on success the value is popped.
        ASSERT_EQ(duk_peval_string(ctx_, POLKIT_ENVIRONMENT), 0) << duk_safe_to_string(ctx_, -1);
        duk_pop(ctx_);
        const std::string rule = read_text(RULE_FILE);
        // An empty script would evaluate without error and register nothing, and every "not
        // handled" case would then pass for the wrong reason.
        ASSERT_FALSE(rule.empty()) << RULE_FILE;
        ASSERT_EQ(duk_peval_string(ctx_, rule.c_str()), 0) << duk_safe_to_string(ctx_, -1);
        duk_pop(ctx_);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there may be no heap.
        if (ctx_) duk_destroy_heap(ctx_);
    }
    // Calls the script's decide() and returns its answer as text. The function goes on the stack
    // first, then its arguments; the call replaces all five with one value, so a single pop on
    // either path leaves the stack as it was.
    std::string decide(const char *id, const char *unit, const char *verb, const char *user) {
        duk_get_global_string(ctx_, "decide");
        // The order has to match the parameters of the script's decide(id, unit, verb, user).
        for (const char *a : {id, unit, verb, user}) duk_push_string(ctx_, a);
        if (duk_pcall(ctx_, 4) != 0) {
            // An exception in the rule becomes a text that equals no expected result, so the case
            // fails and shows the message.
            const std::string error = std::string("error: ") + duk_safe_to_string(ctx_, -1);
            duk_pop(ctx_);
            return error;
        }
        // Copied before the pop, because the text belongs to the value on the stack.
        const std::string result = duk_safe_to_string(ctx_, -1);
        duk_pop(ctx_);
        return result;
    }
    duk_context *ctx_ = nullptr;
};

// Six combinations are granted: two units times three verbs, for one user. The others must come
// out as "not handled" and not as "no": the rule gives no answer of its own there.
TEST_F(PolkitRule, AddrwatchdMayStartStopAndRestartTalvexAndKorimoOnly) {
    const char *MANAGE = "org.freedesktop.systemd1.manage-units";
    struct Case {
        const char *action, *unit, *verb, *user, *result;
    };
    const Case cases[] = {
        {MANAGE, "talvex.service", "restart", "addrwatchd", "yes"},
        {MANAGE, "talvex.service", "start", "addrwatchd", "yes"},
        {MANAGE, "talvex.service", "stop", "addrwatchd", "yes"},
        {MANAGE, "korimo.service", "restart", "addrwatchd", "yes"},
        {MANAGE, "korimo.service", "start", "addrwatchd", "yes"},
        {MANAGE, "korimo.service", "stop", "addrwatchd", "yes"},
        // Other verbs on the same units: the site's scripts need none of them.
        {MANAGE, "talvex.service", "reload", "addrwatchd", "not handled"},
        {MANAGE, "talvex.service", "try-restart", "addrwatchd", "not handled"},
        {MANAGE, "talvex.service", "kill", "addrwatchd", "not handled"},
        {MANAGE, "talvex.service", "", "addrwatchd", "not handled"},
        // Other units, and names that only look alike.
        {MANAGE, "ssh.service", "restart", "addrwatchd", "not handled"},
        {MANAGE, "addrwatchd.service", "stop", "addrwatchd", "not handled"},
        {MANAGE, "talvex-update-hosts.service", "start", "addrwatchd", "not handled"},
        {MANAGE, "talvex", "restart", "addrwatchd", "not handled"},
        {MANAGE, "talvex.service ", "restart", "addrwatchd", "not handled"},
        // Other users, and other systemd actions of the watchdog's user.
        {MANAGE, "talvex.service", "restart", "talvex", "not handled"},
        {MANAGE, "talvex.service", "restart", "nobody", "not handled"},
        {MANAGE, "korimo.service", "restart", "addrwatchd2", "not handled"},
        {"org.freedesktop.systemd1.manage-unit-files", "talvex.service", "enable", "addrwatchd", "not handled"},
        {"org.freedesktop.systemd1.reload-daemon", "", "", "addrwatchd", "not handled"},
        {"org.freedesktop.login1.reboot", "", "", "addrwatchd", "not handled"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the message names the row. The
    // rows share one heap, so the rule is loaded once for the whole table.
    for (const Case &c : cases)
        EXPECT_EQ(decide(c.action, c.unit, c.verb, c.user), c.result)
            << c.user << " " << c.verb << " " << c.unit << " (" << c.action << ")";
}

}  // namespace
