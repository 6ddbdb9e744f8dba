/*
 * Covers stack detection, the Dockerfile template for each stack, EXPOSE parsing, and
 * settleBuildContext, which joins them. settleBuildContext either reads an existing Dockerfile or
 * detects the stack and writes its template. It fills stack, port, dockerfile and wrote on the
 * Preflight it is given. Each case works in its own TempDir.
 */
#include "deploy/stack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "deploy/checks.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

TEST(DetectStack, MarkersInOrder) {
  struct StackCase {
    std::vector<const char*> files;
    const char* want;
  };
  const StackCase cases[] = {
      {{}, "static"},
      {{"index.html", "public/index.html"}, "static"},
      {{"next.config.mjs", "go.mod"}, "next"},
      {{"next.config.ts", "package.json"}, "next"},
      {{"package.json", "requirements.txt"}, "node"},
      {{"go.mod", "pyproject.toml"}, "go"},
      {{"pyproject.toml"}, "python"},
      {{"requirements.txt"}, "python"},
      // Only the top of the project counts.
      {{"web/package.json"}, "static"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const char* f : c.files) {
      dir.write(f, "x");
    }
    // The failure message names the case's first file, or "(empty)" when it has none.
    EXPECT_EQ(detectStack(dir.path()), c.want) << (c.files.empty() ? "(empty)" : c.files[0]);
  }
}

// A directory named go.mod counts as a marker. A package.json link to a missing target does not
// count until the target exists; then it wins over go.mod.
TEST(DetectStack, AnyEntryCountsButNotADanglingLink) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("go.mod"));
  EXPECT_EQ(detectStack(dir.path()), "go");
  ::symlink("missing.json", dir.file("package.json").c_str());
  EXPECT_EQ(detectStack(dir.path()), "go");
  dir.write("missing.json", "{}");
  EXPECT_EQ(detectStack(dir.path()), "node");
}

// Install uses ci when package-lock.json exists and install otherwise, and each retries with
// --legacy-peer-deps if the plain command fails.
TEST(DockerfileFor, NodeTemplateExactly) {
  auto t = dockerfileFor("node");
  EXPECT_EQ(t.port, 3000);
  EXPECT_EQ(t.text,
            "FROM node:20-slim\n"
            "WORKDIR /app\n"
            "COPY package*.json ./\n"
            "RUN --mount=type=cache,target=/root/.npm \\\n"
            "    if [ -f package-lock.json ]; then npm ci --omit=dev || npm ci --omit=dev "
            "--legacy-peer-deps; \\\n"
            "    else npm install --omit=dev --no-audit --no-fund || npm install --omit=dev "
            "--no-audit --no-fund --legacy-peer-deps; fi\n"
            "COPY . .\n"
            "ENV NODE_ENV=production PORT=3000\n"
            "EXPOSE 3000\n"
            "CMD [\"npm\", \"start\"]\n");
}

TEST(DockerfileFor, GoAndStaticTemplatesExactly) {
  auto go = dockerfileFor("go");
  EXPECT_EQ(go.port, 8080);
  EXPECT_EQ(go.text,
            "FROM golang:1.22-alpine AS builder\n"
            "WORKDIR /src\n"
            "COPY . .\n"
            "RUN --mount=type=cache,target=/go/pkg/mod go mod download\n"
            "RUN --mount=type=cache,target=/go/pkg/mod "
            "--mount=type=cache,target=/root/.cache/go-build \\\n"
            "    CGO_ENABLED=0 go build -o /server .\n"
            "\n"
            "FROM alpine:3.20\n"
            "RUN apk add --no-cache ca-certificates\n"
            "COPY --from=builder /server /server\n"
            "ENV PORT=8080\n"
            "EXPOSE 8080\n"
            "CMD [\"/server\"]\n");
  const char* nginx = "FROM nginx:alpine\nCOPY . /usr/share/nginx/html\nEXPOSE 80\n";
  // Names without a template of their own, including "dockerfile", "rust" and the empty string,
  // get the nginx template and port 80.
  for (const char* name : {"static", "dockerfile", "rust", ""}) {
    auto t = dockerfileFor(name);
    EXPECT_EQ(t.text, nginx) << name;
    EXPECT_EQ(t.port, 80) << name;
  }
}

// Every template's declared port must equal what exposedPort reads from its text. Each template
// must also pass unguardedNpmCI, contain no '%', and end with exactly one newline.
TEST(DockerfileFor, EveryTemplateAgreesWithItselfAndPassesTheNpmCheck) {
  const std::pair<const char*, int> ports[] = {
      {"next", 3000}, {"node", 3000}, {"python", 8000}, {"go", 8080}, {"static", 80}};
  for (const auto& [name, port] : ports) {
    auto t = dockerfileFor(name);
    EXPECT_EQ(t.port, port) << name;
    EXPECT_EQ(exposedPort(t.text), port) << name;
    EXPECT_FALSE(unguardedNpmCI(t.text)) << name;
    EXPECT_EQ(t.text.find('%'), std::string::npos) << name;
    EXPECT_TRUE(t.text.ends_with("\n") && !t.text.ends_with("\n\n")) << name;
  }
  auto next = dockerfileFor("next").text;
  EXPECT_TRUE(next.starts_with("FROM node:20-slim AS deps\nWORKDIR /app\n"));
  EXPECT_NE(next.find("\n    if [ -f package-lock.json ]; then npm ci || npm ci "
                      "--legacy-peer-deps; \\\n"),
            std::string::npos);
  EXPECT_TRUE(
      next.ends_with("ENV NODE_ENV=production NEXT_TELEMETRY_DISABLED=1 PORT=3000\n"
                     "COPY --from=builder /app ./\nEXPOSE 3000\nCMD [\"npm\", \"start\"]\n"));
  EXPECT_TRUE(dockerfileFor("python").text.ends_with(
      "CMD [\"sh\", \"-c\", \"gunicorn -b 0.0.0.0:${PORT} app:app || python main.py || python "
      "app.py\"]\n"));
}

// The first line whose text, after spaces or tabs, starts with EXPOSE in any case is used, and
// digits are read from its first argument. "123456" reads as 12345, "3000/tcp" as 3000, and "00"
// as 0. "$PORT", an EXPOSE inside RUN or a comment, and "EXPOSE 8" give no port.
TEST(ExposedPort, FirstExposeLine) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"EXPOSE 8\n", std::nullopt},
      {"expose 3000\n", 3000},
      {"   EXPOSE 3000\n", 3000},
      {"\tEXPOSE\t3000", 3000},
      {"EXPOSE 3000/tcp\n", 3000},
      {"EXPOSE 8080 9090\n", 8080},
      {"FROM x\nEXPOSE 5000\nEXPOSE 6000\n", 5000},
      {"EXPOSE 123456\n", 12345},
      {"EXPOSE 99999\n", 99999},
      {"EXPOSE 00\n", 0},
      {"EXPOSE $PORT\n", std::nullopt},
      {"RUN echo EXPOSE 80\n", std::nullopt},
      {"# EXPOSE 80\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(exposedPort(text), want) << text;
  }
}

// The first call finds no Dockerfile, detects node from package.json, writes the template with
// mode 0644 and records it in wrote. The second call, on a fresh Preflight, reads that file as
// stack "dockerfile", takes port 3000 from its EXPOSE and writes nothing.
TEST(SettleBuildContext, WritesTemplateThenReadsItBack) {
  TempDir dir;
  ProjectConfig cfg;
  dir.write("package.json", "{}");
  Preflight p{.root = dir.path(), .cfg = cfg};

  auto first = settleBuildContext(p);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, BuildContextOutcome::Wrote);
  EXPECT_EQ(p.stack, "node");
  EXPECT_EQ(p.port, 3000);
  EXPECT_EQ(p.dockerfile, dockerfileFor("node").text);
  EXPECT_EQ(dir.read("Dockerfile"), p.dockerfile);
  EXPECT_EQ(p.wrote, std::vector<std::string>{"Dockerfile"});
  struct stat st;
  ASSERT_EQ(::stat(dir.file("Dockerfile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Preflight again{.root = dir.path(), .cfg = cfg};
  auto second = settleBuildContext(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, BuildContextOutcome::FoundExpose);
  EXPECT_EQ(again.stack, "dockerfile");
  EXPECT_EQ(again.port, 3000);
  EXPECT_TRUE(again.wrote.empty());
}

// "EXPOSE 8" reads as no port, so the outcome is FoundNoExpose and the port falls back to 8080.
// The file's text is still kept as dockerfile.
TEST(SettleBuildContext, OwnDockerfileWithoutExposeKeepsThePort) {
  TempDir dir;
  ProjectConfig cfg;
  dir.write("Dockerfile", "FROM scratch\nEXPOSE 8\n");
  Preflight p{.root = dir.path(), .cfg = cfg};
  auto out = settleBuildContext(p);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, BuildContextOutcome::FoundNoExpose);
  EXPECT_EQ(p.stack, "dockerfile");
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.dockerfile, "FROM scratch\nEXPOSE 8\n");
}

// Detection comes before the write. Stack python and port 8000 are set even though writing fails,
// while dockerfile and wrote stay empty.
TEST(SettleBuildContext, UnwritableDockerfileFailsAfterDetecting) {
  TempDir dir;
  ProjectConfig cfg;
  // A folder named Dockerfile can be neither read nor replaced.
  dir.write("Dockerfile/inside", "x");
  dir.write("requirements.txt", "flask\n");
  Preflight p{.root = dir.path(), .cfg = cfg};
  auto out = settleBuildContext(p);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().text().starts_with("write Dockerfile: ")) << out.error().text();
  EXPECT_EQ(p.stack, "python");
  EXPECT_EQ(p.port, 8000);
  EXPECT_TRUE(p.dockerfile.empty());
  EXPECT_TRUE(p.wrote.empty());
}

}  // namespace
}  // namespace vorlik::test
