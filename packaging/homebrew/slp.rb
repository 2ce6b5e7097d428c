# Homebrew formula for slp, for a tap of the project's own:
#   brew install --HEAD ./packaging/homebrew/slp.rb   (the development head)
#   brew install ./packaging/homebrew/slp.rb          (a release, once url
#                                                      and sha256 name one)
class Slp < Formula
  desc "Loopback HTTP proxy to one registry, adding TLS and API-key session tokens"
  homepage "https://example.org/slp"
  # Placeholders until the first release tarball is published: replace the
  # address and the checksum (shasum -a 256) with the release's.
  url "https://example.org/slp/releases/slp-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  license "MIT"
  head "https://example.org/slp.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "boost"
  depends_on "openssl@3"

  uses_from_macos "zlib"

  def install
    args = %W[
      -DBUILD_TESTING=OFF
      -DOPENSSL_ROOT_DIR=#{Formula["openssl@3"].opt_prefix}
    ]
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build", "--target", "slp"
    # The install rules put slp, its manual page and the launchd example in
    # place; a tree without them still gets the binary and the page.
    system "cmake", "--install", "build"
    bin.install "build/slp" unless (bin/"slp").exist?
    man1.install "docs/slp.1" if File.exist?("docs/slp.1") && !(man1/"slp.1.gz").exist?
  end

  def caveats
    <<~EOS
      slp needs the registry's address and an API key on its command line;
      see `man slp`. To run it as a launchd agent, start from the example
      #{doc}/examples/com.slp.agent.plist
    EOS
  end

  test do
    # slp writes its log files to TMPDIR.
    ENV["TMPDIR"] = testpath
    # -h prints the listing of the options; start-up then stops for want of
    # a registry address.
    output = shell_output("#{bin}/slp -h 2>&1", 1)
    assert_match "Usage of #{bin}/slp:", output
    assert_match "Registry Address. Format: http[s]://<HOST>:<PORT>", output
    assert_match "API Key file path. Has precedence over api-key-string", output
    assert_match "Registry address missing", output
  end
end
