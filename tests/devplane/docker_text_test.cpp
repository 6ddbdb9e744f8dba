// What the devplane says to the Docker Engine and reads from it: the pure parts, with answers
// shaped as the Engine writes them.
#include "devplane/docker_text.h"

#include <gtest/gtest.h>

#include "devplane/options.h"

namespace vorlik::test {
namespace {

using namespace devplane;

// One frame of a container's log answer: the stream, three zero bytes, the length big-endian.
std::string frame(char stream, const std::string& payload) {
  // The brace list keeps the three zero bytes; a string made from a C string would stop at the
  // first zero byte.
  std::string head = {stream, 0, 0, 0};
  uint32_t n = static_cast<uint32_t>(payload.size());
  // Shifts of 24, 16, 8 and 0 put the most significant byte first, so a 300-byte payload gets the
  // length bytes 0, 0, 1, 44 after the stream byte and its three zeros.
  for (int shift = 24; shift >= 0; shift -= 8) {
    head.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return head + payload;
}

// The answer mixes stream text, a pull status and an error object, as the Engine sends them during
// a build.
TEST(BuildStream, LinesCompleteAcrossObjectsAndChunksAndAnErrorEndsTheBuild) {
  std::string answer =
      "{\"stream\":\"Step 1/2 : FROM scratch\"}\r\n{\"stream\":\"\\n\"}\r\n"
      "{\"stream\":\" ---\\u003e Running in 7e00\\n\"}\r\n"
      "{\"status\":\"Pulling fs layer\",\"id\":\"a1b2\"}\r\n"
      "{\"errorDetail\":{\"code\":3,\"message\":\"The command '/bin/sh -c make' returned a "
      "non-zero code: 3\"},\"error\":\"The command '/bin/sh -c make' returned a non-zero code: "
      "3\"}\r\n";
  // However the bytes are cut, the same lines come out.
  for (size_t cut : {size_t{1}, size_t{7}, answer.size()}) {
    // A fresh stream for each cut size, so no half line is carried over from the run before.
    BuildStream stream;
    std::vector<std::string> lines;
    // The last piece may be shorter than `cut`, because substr stops at the end of the answer.
    for (size_t at = 0; at < answer.size(); at += cut) {
      for (std::string& l : stream.feed(answer.substr(at, cut))) {
        lines.push_back(l);
      }
    }
    // finish hands over whatever text is still waiting for its newline.
    for (std::string& l : stream.finish()) {
      lines.push_back(l);
    }
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Step 1/2 : FROM scratch", " ---> Running in 7e00", "a1b2: Pulling fs layer",
                  "The command '/bin/sh -c make' returned a non-zero code: 3"}))
        << "cut " << cut;
    // Besides being printed as a line, the error is kept for the caller.
    ASSERT_TRUE(stream.error()) << "cut " << cut;
    EXPECT_EQ(*stream.error(), "The command '/bin/sh -c make' returned a non-zero code: 3");
  }
}

// The aux object prints nothing, and text with no newline stays held back until finish.
TEST(BuildStream, ASuccessfulBuildHasNoErrorAndKeepsItsUnfinishedLastLine) {
  BuildStream stream;
  EXPECT_EQ(stream.feed("{\"aux\":{\"ID\":\"sha256:0f\"}}\n{\"stream\":\"Successfully tagged"),
            std::vector<std::string>{});
  EXPECT_EQ(stream.feed(" vdp-1/site:1\"}"), std::vector<std::string>{});
  EXPECT_EQ(stream.finish(), std::vector<std::string>{"Successfully tagged vdp-1/site:1"});
  EXPECT_FALSE(stream.error());
}

TEST(EngineTime, NanosecondsCutToMillisecondsAndOtherZonesRefused) {
  // One second and 123 milliseconds: the digits after the third are not kept.
  EXPECT_EQ(parseEngineTime("1970-01-01T00:00:01.123456789Z"), 1123);
  EXPECT_EQ(parseEngineTime("2026-12-18T02:16:09Z"), 1797560169000);
  // ".5" is read as half a second, so 500 ms is added to the whole seconds.
  EXPECT_EQ(parseEngineTime("2026-12-18T02:16:09.5Z"), 1797560169500);
  // Only UTC written with "Z" is taken; an offset gives no time.
  EXPECT_EQ(parseEngineTime("2026-12-18T02:16:09+01:00"), std::nullopt);
  EXPECT_EQ(parseEngineTime("yesterday"), std::nullopt);
  EXPECT_EQ(parseEngineTime(""), std::nullopt);
}

TEST(ContainerLogs, FramesOfBothStreamsBecomeTimedLinesNamedAfterTheReplica) {
  std::string frames = frame(1, "2026-12-18T02:16:09.000000001Z serving on 8080\n") +
                       frame(2,
                             "2026-12-18T02:16:10.250Z Error: boom\x1b[31m\n"
                             "2026-12-18T02:16:11Z second line\n") +
                       frame(1, "not a time stamp\n");
  // Each frame's stream byte and length are read, the time stamp is taken off each line, and the
  // replica name is put in front.
  std::vector<OutputLine> lines = logLines(frames, "site-abc123-0");
  ASSERT_EQ(lines.size(), 3u);
  // The time ends in a single nanosecond, which leaves whole milliseconds.
  EXPECT_EQ(lines[0].at, 1797560169000);
  EXPECT_EQ(lines[0].line, "[site-abc123-0] serving on 8080");
  EXPECT_EQ(lines[1].at, 1797560170250);
  // The app's text cannot steer the terminal of whoever reads the logs.
  EXPECT_EQ(lines[1].line.find('\x1b'), std::string::npos) << lines[1].line;
  // The second frame holds two lines, and the third frame's line has no time stamp, so it gives no
  // line and the count stays at three.
  EXPECT_EQ(lines[2].line, "[site-abc123-0] second line");
  // A frame cut short keeps what arrived.
  std::string cut = frame(1, "2026-12-18T02:16:09Z whole\n2026-12-18T02:16:09Z ha");
  // Dropping the last byte leaves a frame shorter than its declared length; "whole" and "h" still
  // come out.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(logLines(cut, "r").size(), 2u);
}

TEST(ContainerCreateBody, PublishesOnLoopbackOnlyWithLabelsLimitsAndNoHostMounts) {
  ContainerPlan plan{.image = "vdp-1/site:3",
                     .dataDir = "/home/me/.vorlik-devplane",
                     .appId = "app_1",
                     .deploymentId = "dep_2",
                     .replica = "site-2-0",
                     .port = 3000,
                     .env = {"NODE_ENV=production"},
                     .memory = 256ull << 20,
                     .cpus = 0.5};
  // A body that does not parse becomes null, so every check below fails rather than the test
  // crashing.
  Json body = parseJson(containerCreateBody(plan)).value_or(Json());
  EXPECT_EQ(body["Image"], "vdp-1/site:3");
  // PORT comes after the plan's own entries.
  EXPECT_EQ(body["Env"], Json({"NODE_ENV=production", "PORT=3000"}));
  EXPECT_EQ(body["ExposedPorts"], Json({{"3000/tcp", Json::object()}}));
  EXPECT_EQ(body["Labels"]["vorlik.devplane.data"], "/home/me/.vorlik-devplane");
  EXPECT_EQ(body["Labels"]["vorlik.devplane.app"], "app_1");
  EXPECT_EQ(body["Labels"]["vorlik.devplane.deployment"], "dep_2");
  EXPECT_EQ(body["Labels"]["vorlik.devplane.replica"], "site-2-0");
  const Json& host = body["HostConfig"];
  EXPECT_EQ(host["PortBindings"],
            Json({{"3000/tcp", Json::array({{{"HostIp", "127.0.0.1"}, {"HostPort", ""}}})}}));
  // 256 << 20 is 268435456 bytes.
  EXPECT_EQ(host["Memory"], 256 << 20);
  // 0.5 CPUs times 1,000,000,000 gives 500000000 NanoCpus.
  EXPECT_EQ(host["NanoCpus"], 500000000);
  EXPECT_EQ(host["Privileged"], false);
  EXPECT_EQ(host["SecurityOpt"], Json({"no-new-privileges"}));
  EXPECT_EQ(host["Binds"], Json::array());
  EXPECT_EQ(host["Mounts"], Json::array());
  EXPECT_EQ(host["RestartPolicy"]["Name"], "unless-stopped");
}

TEST(ContainerCreateBody, EnvironmentTakesSecretsOverValuesAndKeepsNonStringsAsJson) {
  // A secret replaces the value of the same name, only the first '=' splits the name from the
  // value, and the number 5 is written as JSON text.
  EXPECT_EQ(envEntries(R"({"A":"1","B":"x=y","N":5})", R"({"A":"secret"})"),
            (std::vector<std::string>{"A=secret", "B=x=y", "N=5"}));
  EXPECT_EQ(envEntries("not json", ""), std::vector<std::string>{});
}

TEST(ContainerView, InspectionGivesLabelsStateRestartsAndTheLoopbackPort) {
  Json inspected = {
      {"Id", "c0ffee"},
      {"RestartCount", 4},
      {"State", {{"Status", "restarting"}, {"StartedAt", "2026-12-18T02:16:09.5Z"}}},
      {"Config",
       {{"Labels",
         {{"vorlik.devplane.app", "app_1"},
          {"vorlik.devplane.deployment", "dep_2"},
          {"vorlik.devplane.replica", "site-2-0"}}}}},
      {"NetworkSettings",
       {{"Ports",
         {{"8080/tcp", Json::array({{{"HostIp", "0.0.0.0"}, {"HostPort", "1"}},
                                    {{"HostIp", "127.0.0.1"}, {"HostPort", "32771"}}})},
          {"9090/tcp", nullptr}}}}}};
  // Of the two bindings of 8080/tcp, the loopback one gives the port; 9090/tcp has no binding and
  // is passed over.
  ContainerView v = containerViewOf(inspected);
  EXPECT_EQ(v.id, "c0ffee");
  EXPECT_EQ(v.appId, "app_1");
  EXPECT_EQ(v.deploymentId, "dep_2");
  EXPECT_EQ(v.replica, "site-2-0");
  EXPECT_EQ(v.state, "restarting");
  EXPECT_EQ(v.restarts, 4);
  EXPECT_EQ(v.startedAt, 1797560169500);
  EXPECT_EQ(v.hostPort, 32771);
  // A container not started yet has no port.
  EXPECT_EQ(containerViewOf(Json{{"Id", "x"}}).hostPort, 0);
}

TEST(ImageInspection, TheLowestExposedTcpPortCounts) {
  // The udp port does not count; 3000 is the lower of the two tcp ports.
  EXPECT_EQ(exposedPortOf(Json::parse(
                R"({"Config":{"ExposedPorts":{"9000/udp":{},"8080/tcp":{},"3000/tcp":{}}}})")),
            3000);
  EXPECT_EQ(exposedPortOf(Json::parse(R"({"Config":{"ExposedPorts":null}})")), 0);
  EXPECT_EQ(exposedPortOf(Json::parse(R"({"Config":{}})")), 0);
}

TEST(DockerTag, OneFolderGivesOneRepositoryPerAppAndFoldersNeverShare) {
  // The same folder and app always give the same tag; another folder gives a different one.
  std::string a = dockerTag("/home/me/.vorlik-devplane", "shop", 3);
  EXPECT_TRUE(a.starts_with("vdp-")) << a;
  EXPECT_TRUE(a.ends_with("/shop:3")) << a;
  EXPECT_EQ(a, dockerTag("/home/me/.vorlik-devplane", "shop", 3));
  EXPECT_NE(a, dockerTag("/tmp/other", "shop", 3));
}

TEST(MergeByTime, KeepsTheNewestLinesInTimeOrder) {
  std::vector<OutputLine> a = {{1, "a1"}, {4, "a4"}, {6, "a6"}};
  std::vector<OutputLine> b = {{2, "b2"}, {5, "b5"}};
  // Merged in time order, the five lines at 1, 2, 4, 5 and 6 are more than 4, so the oldest, a1,
  // is dropped.
  std::vector<OutputLine> merged = mergeByTime(a, b, 4);
  std::vector<std::string> lines;
  for (const OutputLine& l : merged) {
    lines.push_back(l.line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"b2", "a4", "b5", "a6"}));
}

TEST(EngineOptions, DockerHostMustNameAUnixSocketAndCpusAreBounded) {
  EXPECT_EQ(dockerSocketOf("unix:///run/user/1000/docker.sock"), "/run/user/1000/docker.sock");
  // An empty host is accepted as empty, unlike a host that names no socket path.
  EXPECT_EQ(dockerSocketOf(""), "");
  EXPECT_EQ(dockerSocketOf("tcp://127.0.0.1:2375"), std::nullopt);
  EXPECT_EQ(dockerSocketOf("unix://"), std::nullopt);
  EXPECT_EQ(parseCpus("0.5"), 0.5);
  EXPECT_EQ(parseCpus("2"), 2.0);
  // Zero, negatives, 257, text, trailing junk, nan and inf are all refused.
  for (const char* bad : {"0", "-1", "257", "one", "", "1.5x", "nan", "inf"}) {
    EXPECT_EQ(parseCpus(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace vorlik::test
