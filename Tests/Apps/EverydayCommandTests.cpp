// velvox as people and scripts use it every day: JSON a script can trust,
// each service's state apart, a terminal's habits (under a pseudo-terminal),
// and errors that name what failed.

#include <Platform/Platform.h>
#include <Sandbox/SandboxService.h>
#include <VelvoxKit/VXKit.h>

#include <TestServer.h>

#include "VelvoxClient.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace velvox;
using test::VelvoxClient;

namespace {

RefPtr<Object> decoded(const test::Outcome& outcome) { return JSONObject(*String::create(outcome.output)); }

class VelvoxEveryday : public VelvoxClient {
protected:
    // velvox under a pseudo-terminal of `columns` columns: standard output
    // and error are the terminal, and both come back together.
    test::Outcome onTerminal(const std::string& arguments, int columns = 100)
    {
        std::string inner = "stty cols " + std::to_string(columns) + "; XDG_DATA_HOME='" + folder.path() + "/data' XDG_CACHE_HOME='" + folder.path()
            + "/cache' VELVOX_BASE_URL= VELVOX_TOKEN= timeout -k 5 60 " VELVOX_PROGRAM " " + arguments;
        std::string quoted;
        for (char c : inner)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return test::run("cd '" + folder.path() + "' && script -qfec '" + quoted + "' /dev/null", true);
    }
    std::string serviceOptions(sandbox::SandboxService& service) { return "--base-url " + service.baseURL() + " --token " + service.token() + " "; }
};

} // namespace

TEST_F(VelvoxEveryday, ScriptsGetJSONTheyCanTrust)
{
    // Tags as the list of tags, not the models' reverse text.
    auto track = velvox("--json track 20005", false);
    auto recordTree = decoded(track);
    auto* record = dynamicDowncast<Dictionary>(recordTree.get());
    ASSERT_TRUE(record) << track.output;
    auto* tags = record->objectForKey<Array>("tag_list");
    ASSERT_TRUE(tags) << track.output;
    ASSERT_EQ(tags->count(), 3u);
    EXPECT_EQ(downcast<String>((*tags)[2])->str(), "hip hop");
    EXPECT_EQ(track.output.find("(null)"), std::string::npos);

    // Dashboard records carry what the table shows.
    auto dashboard = velvox("--json dashboard", false);
    auto activitiesTree = decoded(dashboard);
    auto* activities = dynamicDowncast<Array>(activitiesTree.get());
    ASSERT_TRUE(activities && activities->count()) << dashboard.output;
    bool sawNote = false;
    for (auto* item : *activities) {
        auto* activity = downcast<Dictionary>(item);
        for (auto key : { "track", "user", "sharing_note", "tags", "type", "created_at" })
            EXPECT_TRUE(activity->objectForKey(key)) << key;
        if (auto* track = activity->objectForKey<Dictionary>("track")) {
            EXPECT_TRUE(track->objectForKey<Number>("id"));
            EXPECT_TRUE(activity->objectForKey<Dictionary>("user")) << "the track's user";
        }
        if (auto* note = activity->objectForKey<Dictionary>("sharing_note"))
            sawNote = sawNote || note->objectForKey<String>("text");
    }
    EXPECT_TRUE(sawNote) << dashboard.output;

    // An empty list is "[]"; identifiers in the history are numbers.
    EXPECT_EQ(velvox("--json history", false).output, "[]\n");

    // Every command answers a record.
    static const struct {
        const char* arguments;
        const char* key;
    } commands[] = {
        { "follow 1011", "following" },
        { "unfollow 1011", "following" },
        { "favorite 20042", "favorite" },
        { "unfavorite 20042", "favorite" },
        { "play 20003", "played_before" },
        { "comment 20005 nice --at 3", "body" },
        { "info", "application_support" },
        { "upload " VELVOX_SOURCE_DIR "/Resources/samples/demo.wav --title Scripted", "title" },
    };
    for (auto& c : commands) {
        auto outcome = velvox(std::string("--json ") + c.arguments, false);
        EXPECT_EQ(outcome.status, 0) << c.arguments;
        auto answerTree = decoded(outcome);
    auto* answer = dynamicDowncast<Dictionary>(answerTree.get());
        ASSERT_TRUE(answer) << c.arguments << "\n"
                            << outcome.output;
        EXPECT_TRUE(answer->objectForKey(c.key)) << c.arguments << "\n"
                                                 << outcome.output;
    }
    auto history = velvox("--json history", false);
    auto playedTree = decoded(history);
    auto* played = dynamicDowncast<Array>(playedTree.get());
    ASSERT_TRUE(played && played->count() == 1) << history.output;
    EXPECT_EQ(downcast<Number>((*played)[0])->integerValue(), 20003);
}

TEST_F(VelvoxEveryday, EachServiceKeepsItsOwnState)
{
    sandbox::SandboxService other({});
    ASSERT_TRUE(other.start());
    ASSERT_EQ(velvox("track 20005").status, 0);
    ASSERT_EQ(velvox("play 20003").status, 0);

    // The same identifiers on another service are that service's.
    auto elsewhere = velvox(serviceOptions(other) + "track 20005");
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.output;
    EXPECT_FALSE(contains(elsewhere, "identity map of an earlier run")) << elsewhere.output;
    EXPECT_EQ(velvox(serviceOptions(other) + "--json history", false).output, "[]\n");
    // And the sandbox's are still its own.
    EXPECT_TRUE(contains(velvox("track 20005"), "identity map of an earlier run"));
    EXPECT_TRUE(contains(velvox("history"), "20003"));

    // Folder names: one component, no credentials, distinct per URL.
    std::string plain = serviceFolder(other.baseURL());
    std::string withCredentials = serviceFolder("http://someone:secret@127.0.0.1:" + std::to_string(other.port()));
    std::string withPath = serviceFolder(other.baseURL() + "/v2");
    EXPECT_TRUE(plain.starts_with("127.0.0.1_" + std::to_string(other.port()) + "-")) << plain;
    EXPECT_EQ(plain.find('/'), std::string::npos);
    EXPECT_EQ(withCredentials.find("secret"), std::string::npos) << withCredentials;
    EXPECT_NE(withPath, plain);
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/data/Velvox/services/" + plain + "/Velvox/ressources.archive"));
    EXPECT_TRUE(std::filesystem::exists(folder.path() + "/data/Velvox/services/sandbox/Velvox/ressources.archive"));
}

TEST_F(VelvoxEveryday, ATerminalGetsFeedbackAPipeDoesNot)
{
    std::string upload = "upload " VELVOX_SOURCE_DIR "/Resources/samples/demo.wav --title Bar";
    auto terminal = onTerminal(upload);
    EXPECT_EQ(terminal.status, 0) << terminal.output;
    EXPECT_TRUE(contains(terminal, "Uploading [")) << terminal.output;
    EXPECT_TRUE(contains(terminal, " KB of ")) << terminal.output; // the sample is kilobytes, not "0.0 MB"
    EXPECT_FALSE(contains(terminal, "0.0 MB")) << terminal.output;
    EXPECT_FALSE(contains(onTerminal("-q " + upload), "Uploading ["));
    EXPECT_FALSE(contains(velvox(upload), "Uploading ["));

    // A slow list says where it is, on a terminal only.
    sandbox::SandboxService slow({});
    ASSERT_TRUE(slow.start());
    sandbox::Fault fault;
    ASSERT_TRUE(sandbox::parseFault("/users/1003/tracks=latency:0.6", fault, nullptr));
    slow.addFault(fault);
    std::string list = serviceOptions(slow) + "--all tracks --user 1003";
    EXPECT_TRUE(contains(onTerminal(list), "loading page"));
    auto piped = velvox(list);
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_FALSE(contains(piped, "loading page")) << piped.output;

    // Tables fit the terminal; numbers are right-aligned and grouped.
    auto narrow = onTerminal("tracks --user 1003", 50);
    EXPECT_EQ(narrow.status, 0) << narrow.output;
    size_t lines = 0;
    for (size_t start = 0; start < narrow.output.size(); ++lines) {
        size_t end = narrow.output.find('\n', start);
        std::string line = narrow.output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t width = 0;
        for (unsigned char c : line)
            width += (c & 0xC0) != 0x80;
        EXPECT_LE(width, 50u) << line;
        start = end == std::string::npos ? narrow.output.size() : end + 1;
    }
    EXPECT_GE(lines, 11u);
    auto wide = velvox("tracks --user 1003", false);
    size_t headingEnd = wide.output.find("PLAYS") + 5;
    size_t rowStart = wide.output.find('\n') + 1;
    std::string row = wide.output.substr(rowStart, wide.output.find('\n', rowStart) - rowStart);
    // The row's code points up to the column's end: the last is a digit, then a blank.
    size_t at = 0, points = 0;
    for (; at < row.size() && points < headingEnd; ++at)
        points += (static_cast<unsigned char>(row[at]) & 0xC0) != 0x80;
    ASSERT_LT(at, row.size()) << row;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(row[at - 1])) && row[at] == ' ') << row;
    EXPECT_TRUE(contains(wide, ",")) << wide.output;
}

TEST_F(VelvoxEveryday, TheCommandLineIsCheckedAndHelped)
{
    auto typo = velvox("trakcs");
    EXPECT_EQ(typo.status, 2);
    EXPECT_TRUE(contains(typo, "Did you mean \"tracks\"?")) << typo.output;
    EXPECT_FALSE(contains(velvox("zzzzzzzz"), "Did you mean")) << "nothing close";

    // Refused before anything is sent; each beside a form that works.
    static const struct {
        const char* refused;
        const char* accepted;
    } cases[] = {
        { "me extra", "me" },
        { "track", "track 20005" },
        { "track abc", "track 20005" },
        { "track 20005 20006", "track 20005" },
        { "api FETCH /me", "api GET /me" },
        { "upload x.wav --title t --sharing bogus", "upload " VELVOX_SOURCE_DIR "/Resources/samples/demo.wav --title t --sharing private" },
        { "comment 20005 hi --at -5", "comment 20005 hi --at 5" },
        { "comment 20005 hi --at nan", "comment 20005 hi" },
        { "--token t me", "me" },
        { "--timeout 0 me", "--timeout 5 me" },
    };
    for (auto& c : cases) {
        EXPECT_EQ(velvox(c.refused).status, 2) << c.refused;
        auto control = velvox(c.accepted);
        EXPECT_EQ(control.status, 0) << c.accepted << "\n"
                                     << control.output;
    }

    auto help = velvox("comment --help", false);
    EXPECT_EQ(help.status, 0);
    for (auto text : { "TRACK", "TEXT", "--at", "--json", "--all", "-q,--quiet", "--timeout" })
        EXPECT_TRUE(contains(help, text)) << text << "\n"
                                          << help.output;

    // A reader that stops early: silence, no failure.
    auto head = test::run("cd '" + folder.path() + "' && { XDG_DATA_HOME='" + folder.path()
            + "/data' VELVOX_BASE_URL= timeout 60 " VELVOX_PROGRAM " tracks --all 2>errors; echo \"status $?\" >status; } | head -1; cat status errors",
        true);
    EXPECT_FALSE(contains(head, "cannot write")) << head.output;
    EXPECT_TRUE(contains(head, "status 0") || contains(head, "status 141")) << head.output;
    // A real write error is still one.
    EXPECT_EQ(velvox("me > /dev/full").status, 1);

    // -v: each request, and never the token.
    sandbox::SandboxService service({});
    ASSERT_TRUE(service.start());
    auto verbose = velvox(serviceOptions(service) + "-v me");
    EXPECT_EQ(verbose.status, 0) << verbose.output;
    EXPECT_TRUE(contains(verbose, "* GET /me -> 200 (")) << verbose.output;
    EXPECT_FALSE(contains(verbose, service.token())) << verbose.output;
}

TEST_F(VelvoxEveryday, CtrlCSavesTheArchivesBeforeExiting)
{
    std::string archive = folder.path() + "/data/Velvox/services/sandbox/Velvox/ressources.archive";
    std::string errors = folder.path() + "/errors";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("XDG_DATA_HOME", (folder.path() + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder.path() + "/cache").c_str(), 1);
        unsetenv("VELVOX_BASE_URL");
        freopen("/dev/null", "w", stdout);
        freopen(errors.c_str(), "w", stderr);
        execl(VELVOX_PROGRAM, "velvox", "upload", VELVOX_SOURCE_DIR "/Resources/samples/demo.wav", "--title", "Interrupted", "--wait", nullptr);
        _exit(127);
    }
    // Interrupted while it waits for the service to process the upload.
    bool waiting = false;
    for (int i = 0; i < 300 && !waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(errors);
        waiting = std::string(std::istreambuf_iterator<char>(in), {}).find("waiting for the service") != std::string::npos;
    }
    EXPECT_TRUE(waiting);
    kill(child, SIGINT);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "velvox did not end after Ctrl-C";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(std::filesystem::exists(archive));
    // The control: what this run met is in what was saved.
    auto info = velvox("info", false);
    EXPECT_TRUE(contains(info, "VXTrack")) << info.output;
}

TEST_F(VelvoxEveryday, ErrorsNameWhatFailed)
{
    auto track = velvox("play 99999");
    EXPECT_EQ(track.status, 3);
    EXPECT_TRUE(contains(track, "velvox play: the track 99999 was not found")) << track.output;
    auto user = velvox("follow 99999");
    EXPECT_EQ(user.status, 3);
    EXPECT_TRUE(contains(user, "velvox follow: the user 99999 was not found")) << user.output;
    EXPECT_TRUE(contains(velvox("comments 99999"), "the track 99999 was not found"));

    // Idempotent changes: a second one changes nothing and says so.
    EXPECT_EQ(velvox("favorite 20042").status, 0);
    EXPECT_EQ(velvox("unfavorite 20042").status, 0);
    auto second = velvox("unfavorite 20042");
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_TRUE(contains(second, "not a favorite")) << second.output;
    EXPECT_EQ(velvox("unfavorite 99999").status, 3);

    // A 422 says what the service said.
    test::TestServer server;
    server.routes().Get("/me", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"id": 7, "username": "u"})", "application/json");
    });
    server.routes().Post(".*", [](const httplib::Request&, httplib::Response& response) {
        response.status = 422;
        response.set_content(R"({"errors": [{"error_message": "body is too short"}]})", "application/json");
    });
    std::string base = server.start();
    auto refused = velvox("--base-url " + base + " --token t comment 20005 x");
    EXPECT_EQ(refused.status, 6);
    EXPECT_TRUE(contains(refused, "body is too short")) << refused.output;

    // Token files: the reason, exit 1.
    auto noFile = velvox("--base-url " + base + " --token-file missing-token me");
    EXPECT_EQ(noFile.status, 1);
    EXPECT_TRUE(contains(noFile, "missing-token: No such file or directory")) << noFile.output;
    std::ofstream(folder.path() + "/token") << "t\n";
    EXPECT_EQ(velvox("--base-url " + base + " --token-file token me").status, 0);

    // A refused connection is said once.
    auto network = velvox("--base-url http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort()) + " --token t me");
    EXPECT_EQ(network.status, 5);
    size_t first = network.output.find("Couldn't connect to server");
    EXPECT_NE(first, std::string::npos) << network.output;
    EXPECT_EQ(network.output.find("Couldn't connect to server", first + 1), std::string::npos) << network.output;

    // --timeout bounds a service that does not answer.
    sandbox::SandboxService silent({});
    ASSERT_TRUE(silent.start());
    sandbox::Fault fault;
    ASSERT_TRUE(sandbox::parseFault("/me=latency:20", fault, nullptr));
    silent.addFault(fault);
    auto began = std::chrono::steady_clock::now();
    auto timedOut = velvox(serviceOptions(silent) + "--timeout 1 me");
    EXPECT_EQ(timedOut.status, 5) << timedOut.output;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    silent.stop();

    // -o: the reason a file cannot be written, and the umask's permissions.
    auto missing = velvox("view track 20005 -o nowhere/page.html");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing, "the folder nowhere does not exist")) << missing.output;
    for (auto [mask, mode] : { std::pair { "022", 0644 }, std::pair { "077", 0600 } }) {
        auto written = test::run("cd '" + folder.path() + "' && umask " + mask + " && XDG_DATA_HOME='" + folder.path()
            + "/data' VELVOX_BASE_URL= " VELVOX_PROGRAM " -q view track 20005 -o umask-" + mask + ".html");
        EXPECT_EQ(written.status, 0);
        struct stat info {};
        ASSERT_EQ(stat((folder.path() + "/umask-" + mask + ".html").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, static_cast<mode_t>(mode)) << mask;
    }
}

// A change made while the service is down is kept (exit 0), shown by info,
// and sent once by the next command that reaches the service, which says so.
TEST_F(VelvoxEveryday, ChangesWhileTheServiceIsDownAreKeptAndSentByTheNextCommand)
{
    sandbox::SandboxService first({});
    ASSERT_TRUE(first.start());
    int port = first.port();
    std::string options = serviceOptions(first);
    first.stop();

    auto follow = velvox(options + "follow 1011");
    EXPECT_EQ(follow.status, 0) << follow.output;
    EXPECT_TRUE(contains(follow, "kept: follow 1011")) << follow.output;
    auto comment = velvox(options + "--json comment 20005 'said while down'", false);
    EXPECT_EQ(comment.status, 0) << comment.output;
    EXPECT_TRUE(contains(comment, "\"queued\": true")) << comment.output;
    auto info = velvox(options + "info");
    EXPECT_TRUE(contains(info, "changes kept to send: 2")) << info.output;
    EXPECT_TRUE(contains(info, "follow 1011")) << info.output;

    sandbox::SandboxService::Options again;
    again.port = port;
    sandbox::SandboxService back(again);
    ASSERT_TRUE(back.start());
    auto next = velvox(options + "me");
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_TRUE(contains(next, "sent 2 changes kept while the service could not be reached")) << next.output;
    EXPECT_EQ(back.requestCount("PUT /me/followings/1011"), 1);
    EXPECT_EQ(back.requestCount("POST /tracks/20005/comments"), 1);
    EXPECT_TRUE(contains(velvox(options + "info"), "changes kept to send: 0"));
    // Nothing is sent twice.
    velvox(options + "me");
    EXPECT_EQ(back.requestCount("POST /tracks/20005/comments"), 1);
}

// The identity map's budget comes from the option or the environment; info
// shows it beside what the map holds, and a size that is none is refused.
TEST_F(VelvoxEveryday, TheMemoryBudgetIsAnOptionOrTheEnvironmentAndInfoShowsIt)
{
    ASSERT_EQ(velvox("--memory-budget 1M tracks").status, 0);
    auto withOption = velvox("--memory-budget 64M info");
    EXPECT_TRUE(contains(withOption, "memory budget: 67,108,864 bytes (64 MiB)")) << withOption.output;
    EXPECT_TRUE(contains(withOption, "identity map: ")) << withOption.output;
    auto fromEnvironment = velvox("--json info", false, "VELVOX_MEMORY_BUDGET=100000");
    EXPECT_TRUE(contains(fromEnvironment, "\"memory_budget\": 100000")) << fromEnvironment.output;
    EXPECT_TRUE(contains(velvox("info"), "memory budget: none"));
    for (std::string wrong : { "--memory-budget 12Q me", "--memory-budget -5 me", "--memory-budget 99999999999999999999G me" })
        EXPECT_EQ(velvox(wrong).status, 2) << wrong;
    EXPECT_EQ(velvox("me", true, "VELVOX_MEMORY_BUDGET=lots").status, 2);
}
