# Shared by scripts/demo and scripts/test: installs what is missing from
# Debian's packages, then configures and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ZARNO_BUILD_DIR:-$ROOT/build}"

PACKAGES=(
  g++ cmake ninja-build pkg-config git lld
  libssl-dev libfmt-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  jq
  # daemon, outside tool and media: the story graph, real audio, the offline voice
  libsqlite3-dev sqlite3 ffmpeg espeak-ng
  # PDF report: cairo + pango, system fonts, poppler to read reports back in tests.
  # fonts-wqy-zenhei gives the reports Chinese, Japanese and Korean glyphs in
  # one 7.5 MB package (Droid Sans Fallback is smaller but has no Hangul; the
  # Noto CJK set is 56 MB).
  libcairo2-dev libpango1.0-dev fonts-dejavu-core fonts-wqy-zenhei poppler-utils
  # tray manager: Qt 6 widgets, and a virtual display with a tray host for its tests
  qt6-base-dev libgl-dev libxcb1-dev xvfb xauth trayer
  # YAML 1.1 reader for the export round-trip tests; benchmark timing
  python3-yaml hyperfine time
  # editor server tests: a real editor (Neovim, headless, its built-in language client)
  neovim
  # web app tests: a real browser driven through WebDriver
  chromium chromium-driver python3-selenium
  # naming convention check
  clang-tidy
)

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing: ${missing[*]}" >&2
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
  fi
}

# Optimised without debug information, and as unity sources (each module's
# files compiled together, so the large library headers are parsed once per
# batch instead of once per file): a clean build in a fraction of the time.
# Later arguments win, so callers may still ask for another build type.
build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 "$@" >/dev/null
  # One compile per processor: on the 2-core machine, ninja's default of one
  # more made the clean build about a fifth slower (the compilers fight over
  # the caches and the memory, and each takes longer than alone).
  ninja -C "$BUILD" -j "$(nproc)"
}
