#include "foundation/settings/OVSettingsBridge.h"

#include "SettingsTestSupport.h"

#include <gtest/gtest.h>

namespace {

using ov::Dictionary;
using ov::Error;
using ov::OVSettingsCommands;

// Commands that answer at once, on the calling thread, with what the test set.
class ScriptedCommands final : public OVSettingsCommands {
public:
    void getSettingsForUser(const std::optional<std::string>& user, GetReply reply) override
    {
        askedUsers.push_back(user);
        reply(getResult);
    }
    void writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply) override
    {
        writes.emplace_back(settings, user);
        reply(writeResult);
    }

    // Two levels: an unexpected Failure means no answer came, while a present but empty optional
    // is a real answer of nil.
    Result<std::optional<Dictionary>> getResult;
    Result<std::optional<Error>> writeResult;
    std::vector<std::optional<std::string>> askedUsers;
    std::vector<std::pair<Dictionary, std::string>> writes;
};

// The connect and proxy rows share this one error, so a difference between their logs can only
// come from the failure kind.
const Error kLinkError{"ov.xpc", 32, "broken pipe"};

TEST(OVSettingsBridgeTest, ReadsPassTheDaemonsAnswerOnAndFailuresNeverReply)
{
    const Dictionary stored{{"AlertOnDetect", false}};
    struct Case {
        const char* name;
        std::optional<std::string> user;
        OVSettingsCommands::Result<std::optional<Dictionary>> result;
        bool replies;
        const char* logged;
    };
    const Case cases[] = {
        {"a user's settings", "alice", stored, true, nullptr},
        {"no forced settings", std::nullopt, std::optional<Dictionary>(), true, nullptr},
        {"the empty name is passed as it is, not as nil", "", std::optional<Dictionary>(), true, nullptr},
        {"no connection", "alice",
         std::unexpected(OVSettingsCommands::Failure{OVSettingsCommands::FailureKind::Connect, kLinkError}), false,
         "error ov.xpc / 32 (broken pipe)"},
        {"the connection failed", std::nullopt,
         std::unexpected(OVSettingsCommands::Failure{OVSettingsCommands::FailureKind::Proxy, kLinkError}), false,
         "error ov.xpc / 32 (broken pipe)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommands commands;
        commands.getResult = c.result;
        ov::OVSettingsBridge bridge(commands);

        // The outer optional tells whether the reply ran, the inner one what it carried. A nil
        // answer leaves an engaged outer holding nullopt; a failure leaves the outer empty.
        std::optional<std::optional<Dictionary>> replied;
        ov::testing::StandardErrorCapture capture;
        bridge.getSettingsForUser(c.user, [&](std::optional<Dictionary> settings) { replied = std::move(settings); });
        const auto log = capture.text();

        // Comparing the whole list also proves that exactly one request was made.
        EXPECT_EQ(commands.askedUsers, std::vector<std::optional<std::string>>{c.user});
        EXPECT_EQ(replied.has_value(), c.replies);
        // Dereferencing is only valid here: a failure row has neither a reply nor a value in its
        // result.
        if (c.replies) {
            EXPECT_EQ(*replied, *c.result);
        }
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
}

TEST(OVSettingsBridgeTest, WritesPassTheDaemonsErrorOnAndFailuresLogTheirKind)
{
    const Error refused{"OrvantaHelperTool.WriteSettings", 1, "Unable to write settings file"};
    struct Case {
        const char* name;
        OVSettingsCommands::Result<std::optional<Error>> result;
        bool replies;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"written", std::optional<Error>(), true, {}},
        {"the daemon's error", std::optional<Error>(refused), true, {}},
        {"no connection",
         std::unexpected(OVSettingsCommands::Failure{OVSettingsCommands::FailureKind::Connect, kLinkError}), false,
         {"connect error Error Domain=ov.xpc Code=32 \"broken pipe\"", "error ov.xpc / 32 (broken pipe)"}},
        {"the connection failed",
         std::unexpected(OVSettingsCommands::Failure{OVSettingsCommands::FailureKind::Proxy, kLinkError}), false,
         {"proxy error Error Domain=ov.xpc Code=32 \"broken pipe\"", "error ov.xpc / 32 (broken pipe)"}},
    };
    const Dictionary settings{{"AlertOnDetect", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCommands commands;
        commands.writeResult = c.result;
        ov::OVSettingsBridge bridge(commands);

        std::optional<std::optional<Error>> replied;
        ov::testing::StandardErrorCapture capture;
        bridge.writeSettings(settings, "alice", [&](std::optional<Error> error) { replied = std::move(error); });
        const auto log = capture.text();

        // Fatal on purpose, since the next line indexes the first write.
        ASSERT_EQ(commands.writes.size(), 1u);
        EXPECT_EQ(commands.writes[0], std::make_pair(settings, std::string("alice")));
        EXPECT_EQ(replied.has_value(), c.replies);
        if (c.replies) {
            EXPECT_EQ(*replied, *c.result);
        }
        // The search position carries over from one expected line to the next, so the kind line
        // must start before the general error line. Once a line is missing, the position is npos
        // and the later searches fail as well.
        std::size_t at = 0;
        for (const auto& line : c.logged) {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << "in order: " << line << "\n" << log;
        }
    }
}

}  // namespace
