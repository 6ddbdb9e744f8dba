/*
 * Picks a project's stack from the marker files at its top and supplies a Dockerfile template
 * together with its port. Otherwise it reads the project's own Dockerfile and takes the port from
 * the first EXPOSE line. settleBuildContext ties these together for the "Build context" step,
 * filling p.stack, p.port, p.dockerfile and p.wrote.
 */
#include "deploy/stack.h"

#include <sys/stat.h>

#include <array>

#include "core/patterns.h"
#include "util/fs.h"

namespace vorlik {
namespace {

// Multiline and case-insensitive. EXPOSE must start a line, allowing leading whitespace, and only
// the first port is captured, with 2 to 5 digits. "expose 3000/tcp" gives 3000, "EXPOSE 80 443"
// gives 80, and "EXPOSE 8" does not match.
constexpr LazyRegex kExposePattern(R"((?mi)^\s*EXPOSE\s+(\d{2,5}))");

// Each template's EXPOSE value equals the port dockerfileFor pairs it with: 3000, 3000, 8000, 8080
// and 80. The Node templates run npm ci only when a lockfile exists, falling back to npm install
// otherwise, and each retries with --legacy-peer-deps.
constexpr const char* kNextTemplate = R"DF(FROM node:20-slim AS deps
WORKDIR /app
COPY package*.json ./
# The cache mount persists across builds and across projects, so the second
# deploy of any Node app reuses the package store instead of refetching it.
RUN --mount=type=cache,target=/root/.npm \
    if [ -f package-lock.json ]; then npm ci || npm ci --legacy-peer-deps; \
    else npm install --no-audit --no-fund || npm install --no-audit --no-fund --legacy-peer-deps; fi

FROM node:20-slim AS builder
WORKDIR /app
COPY --from=deps /app/node_modules ./node_modules
COPY . .
ENV NEXT_TELEMETRY_DISABLED=1
RUN npm run build

FROM node:20-slim
WORKDIR /app
ENV NODE_ENV=production NEXT_TELEMETRY_DISABLED=1 PORT=3000
COPY --from=builder /app ./
EXPOSE 3000
CMD ["npm", "start"]
)DF";

constexpr const char* kNodeTemplate = R"DF(FROM node:20-slim
WORKDIR /app
COPY package*.json ./
RUN --mount=type=cache,target=/root/.npm \
    if [ -f package-lock.json ]; then npm ci --omit=dev || npm ci --omit=dev --legacy-peer-deps; \
    else npm install --omit=dev --no-audit --no-fund || npm install --omit=dev --no-audit --no-fund --legacy-peer-deps; fi
COPY . .
ENV NODE_ENV=production PORT=3000
EXPOSE 3000
CMD ["npm", "start"]
)DF";

constexpr const char* kPythonTemplate = R"DF(FROM python:3.12-slim
WORKDIR /app
COPY requirements*.txt ./
RUN --mount=type=cache,target=/root/.cache/pip pip install -r requirements.txt
COPY . .
ENV PORT=8000
EXPOSE 8000
CMD ["sh", "-c", "gunicorn -b 0.0.0.0:${PORT} app:app || python main.py || python app.py"]
)DF";

constexpr const char* kGoTemplate = R"DF(FROM golang:1.22-alpine AS builder
WORKDIR /src
COPY . .
RUN --mount=type=cache,target=/go/pkg/mod go mod download
RUN --mount=type=cache,target=/go/pkg/mod --mount=type=cache,target=/root/.cache/go-build \
    CGO_ENABLED=0 go build -o /server .

FROM alpine:3.20
RUN apk add --no-cache ca-certificates
COPY --from=builder /server /server
ENV PORT=8080
EXPOSE 8080
CMD ["/server"]
)DF";

constexpr const char* kStaticTemplate = R"DF(FROM nginx:alpine
COPY . /usr/share/nginx/html
EXPOSE 80
)DF";

// A marker counts when the entry exists, following a link to an existing entry.
bool exists(const std::string& root, std::string_view name) {
  // stat follows links, so a dangling link does not count. A directory with a marker's name does
  // count.
  struct stat st;
  std::string path = root + "/" + std::string(name);
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string detectStack(const std::string& root) {
  struct Marker {
    std::string_view file;
    std::string_view stack;
  };
  // Order settles mixed projects: Next.js beats package.json, which beats the rest.
  static constexpr std::array<Marker, 7> markers{{
      {"next.config.js", "next"},
      {"next.config.mjs", "next"},
      {"next.config.ts", "next"},
      {"package.json", "node"},
      {"go.mod", "go"},
      {"requirements.txt", "python"},
      {"pyproject.toml", "python"},
  }};
  // The first marker found wins. A directory holding both package.json and go.mod gives "node".
  for (const Marker& m : markers) {
    if (exists(root, m.file)) {
      return std::string(m.stack);
    }
  }
  return "static";
}

// Unknown names, "static" and "dockerfile" all get the nginx template.
DockerfileTemplate dockerfileFor(std::string_view stack) {
  if (stack == "next") {
    return {kNextTemplate, 3000};
  }
  if (stack == "node") {
    return {kNodeTemplate, 3000};
  }
  if (stack == "python") {
    return {kPythonTemplate, 8000};
  }
  if (stack == "go") {
    return {kGoTemplate, 8080};
  }
  return {kStaticTemplate, 80};
}

std::optional<int> exposedPort(std::string_view dockerfile) {
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(dockerfile.data(), dockerfile.size()),
                              kExposePattern.get(), &digits)) {
    return std::nullopt;
  }
  int port = 0;
  // Only digits are captured and there are at most five, so no overflow is possible. There is no
  // range check, so "EXPOSE 99999" gives 99999.
  for (char c : digits) {
    port = port * 10 + (c - '0');
  }
  return port;
}

Result<BuildContextOutcome> settleBuildContext(Preflight& p) {
  const std::string path = p.root + "/Dockerfile";
  bool missing = false;
  auto text = readFile(path, &missing);
  struct stat st;
  // A directory named Dockerfile is treated like a missing file, so a template is chosen for it.
  bool folder = !text && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!text && !folder) {
    // A Dockerfile that is there but cannot be read (a FIFO, a device, no
    // permission) is the user's: never replace it.
    return std::unexpected(text.error());
  }
  // Under a dry run nothing is written, but the template text, its port and the entry in p.wrote
  // are still set, so the report can name what would be written.
  if (missing || folder) {
    p.stack = detectStack(p.root);
    DockerfileTemplate t = dockerfileFor(p.stack);
    p.port = t.port;
    if (!p.dryRun) {
      if (auto err = writeFileAtomic(path, t.text, 0644)) {
        return std::unexpected(wrap("write Dockerfile", *err));
      }
    }
    p.dockerfile = std::move(t.text);
    p.wrote.emplace_back("Dockerfile");
    return BuildContextOutcome::Wrote;
  }
  p.dockerfile = std::move(*text);
  p.stack = "dockerfile";
  // Without an EXPOSE line p.port keeps its earlier value, 8080 unless a caller changed it.
  if (auto port = exposedPort(p.dockerfile)) {
    p.port = *port;
    return BuildContextOutcome::FoundExpose;
  }
  return BuildContextOutcome::FoundNoExpose;
}

}  // namespace vorlik
