# Homebrew formula for zembrad, built with CMake from a release tarball or, with
# --HEAD, from the repository. Until it is in a tap, install it from a clone:
#
#   brew install --build-from-source ./packaging/homebrew/zembrad.rb
#   brew install --HEAD ./packaging/homebrew/zembrad.rb
#
# The release location and its checksum are filled in when a release is
# published: `url`, `sha256` and `head` below name no real server yet.
class Zembrad < Formula
  desc "Driver for the Maschine Mikro MK2 pad controller: MIDI on virtual CoreMIDI ports"
  homepage "https://example.org/zembrad"
  url "https://example.org/zembrad/releases/zembrad-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://example.org/zembrad.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "pkgconf" => :build
  # Used header-only, so only the build needs it.
  depends_on "tomlplusplus" => :build
  depends_on "fmt"
  depends_on "hidapi"
  # Xcode 15 and its Command Line Tools, the first with std::expected, need macOS 13.5.
  depends_on macos: :ventura

  fails_with :clang do
    build 1499
    cause "std::expected needs Apple clang 15 (Xcode 15) or later"
  end

  def install
    # Only what the driver runs on: no tests, no benchmarks.
    system "cmake", "-S", ".", "-B", "build", "-DZEMBRAD_TESTS=OFF", "-DZEMBRAD_BENCH=OFF", *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      To start zembrad at login, install its launchd agent as the README says
      under "Starting at login"; the template is
        #{opt_pkgshare}/com.zembrad.plist
      Use either that agent or `zembrad on` / `zembrad off`, not both.
    EOS
  end

  # The checks that need neither the controller nor a MIDI peer; the macOS workflow
  # (.github/workflows/macos.yml) runs the same two on every build.
  test do
    assert_match "zembrad run [--config RUTA]", shell_output("#{bin}/zembrad --help")
    assert_match "En reposo:", shell_output("#{bin}/zembrad preview-ui")
  end
end
