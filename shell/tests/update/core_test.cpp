// The updater's pure parts: versions, the feed, base64, package kinds, zip and
// the installer's command line.
#include <gtest/gtest.h>

#include "../../src/common/update/feed.hpp"
#include "../../src/common/update/minisign.hpp"
#include "../../src/common/update/package.hpp"
#include "../../src/common/update/semver.hpp"
#include "support.hpp"

namespace {

using namespace shell::update;
using update_test::Bytes;

// Core numbers must fit in 64 bits: 18446744073709551615 is 2^64 - 1 and parses, and one more is
// refused. Hyphens inside an identifier are fine, so 1.0.0-a-b--c is a valid pre-release.
TEST(Semver, ParsesOnlyTheStrictForm) {
  for (const char* good : {"0.0.0", "1.5.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0-a-b--c",
                           "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_version(good)) << good;
  // Near misses that a lenient parser would let through: a leading v, leading zeros in the core or
  // in a numeric pre-release part, empty identifiers, an underscore, a non-ASCII letter, and a
  // space at either end. The parser must consume the whole string and trim nothing.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03", "1.2.3-", "1.2.3+",
                          "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", " 1.2.3", "1.2.3 ", "-1.2.3",
                          "18446744073709551616.0.0", "1.2.x", "1.2.3-ü"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// The ladder pins the less obvious rules. Numeric identifiers compare as numbers (2 before 10),
// rank below alphanumeric ones (10 before alpha), a longer list beats its own prefix (alpha before
// alpha.1), and a release outranks its pre-releases (rc.1 before 1.0.0).
TEST(Semver, PrecedenceFollowsTheRules) {
  // Each version ranks strictly below the next one.
  const char* ladder[] = {"1.0.0-0",    "1.0.0-2",      "1.0.0-10",     "1.0.0-alpha", "1.0.0-alpha.1",
                          "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                          "1.0.0",      "1.0.1",        "1.1.0",        "1.5.3",       "1.10.0",
                          "2.0.0"};
  // Only neighbours are compared, so the 16 entries give 15 pairs. A new entry has to go at its
  // exact rank, or the pairs on either side of it fail.
  for (std::size_t i = 0; i + 1 < std::size(ladder); ++i) {
    auto a = *parse_version(ladder[i]), b = *parse_version(ladder[i + 1]);
    EXPECT_LT(compare(a, b), 0) << ladder[i] << " < " << ladder[i + 1];
    // The swapped call checks that the order is antisymmetric, which a comparison that only ever
    // reports "less" would not survive.
    EXPECT_GT(compare(b, a), 0) << ladder[i + 1] << " > " << ladder[i];
  }
  // Build metadata does not count; a long pre-release number is compared as a number.
  EXPECT_EQ(compare(*parse_version("1.5.3+linux"), *parse_version("1.5.3+other")), 0);
  // Both numbers exceed 64 bits, so converting them to an integer would overflow. Comparing them
  // as text would fail too, since "9" sorts after "1"; the 20-digit number must still rank below
  // the 21-digit one.
  EXPECT_LT(compare(*parse_version("1.0.0-99999999999999999999"), *parse_version("1.0.0-100000000000000000000")), 0);
}

TEST(Feed, Rfc3339Dates) {
  // Lower-case t and z, a leap second written as :60, fractional seconds and offsets up to 23:59
  // are all accepted.
  for (const char* good : {"2025-03-01T12:00:00Z", "2025-03-01t12:00:00z", "2024-02-29T23:59:60Z",
                           "2025-03-01T12:00:00.123456+01:00", "2025-12-31T00:00:00-23:59"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  // The day is checked against the month and the leap year: 29 February passes for 2024 but not
  // for 2025, nor for 1900, which is divisible by 100 but not by 400. A fraction needs at least
  // one digit after its dot, and an offset needs its colon.
  for (const char* bad : {"", "2025-03-01", "2025-03-01 12:00:00Z", "2025-03-01T12:00:00", "2025-02-29T12:00:00Z",
                          "2025-13-01T12:00:00Z", "2025-00-10T12:00:00Z", "2025-04-31T12:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T12:60:00Z", "2025-03-01T12:00:00.Z",
                          "2025-03-01T12:00:00+0100", "2025-03-01T12:00:00+24:00", "2025-3-01T12:00:00Z",
                          "2025-03-01T12:00:00Zjunk", "1900-02-29T00:00:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(Feed, ValidDocuments) {
  // Unknown members are ignored: neither "size" inside the platform entry nor the top-level
  // "extra" array makes the feed invalid.
  auto f = parse_feed(R"({"version":"1.6.0","notes":"n","pub_date":"2025-03-01T12:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://x.example/a.exe","signature":"s1","size":5}},"extra":[1]})");
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // when parsing failed.
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->version_text, "1.6.0");
  EXPECT_EQ(f->notes, "n");
  EXPECT_EQ(f->platforms.at("windows-x86_64").url, "https://x.example/a.exe");
  // With "platforms" given, the top-level package stays unset, so callers can tell the two shapes
  // of feed apart.
  EXPECT_FALSE(f->package);

  // "name" stands in for "version"; the top-level package when there are no platforms.
  auto g = parse_feed(R"({"name":"2.0.0-rc.1","url":"https://x.example/b.zip","signature":"s2","notes":null})");
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->version_text, "2.0.0-rc.1");
  ASSERT_TRUE(g->package);
  EXPECT_EQ(g->package->signature, "s2");
  // A null "notes" counts as absent, whereas a value of another type, such as an array, fails the
  // whole feed in the next test.
  EXPECT_FALSE(g->notes);
  // "version" wins over "name".
  EXPECT_EQ(parse_feed(R"({"version":"1.0.0","name":"x","url":"http://a.example/","signature":""})")->version_text,
            "1.0.0");
}

// One fault of any kind rejects the entire document; there is no partial result. Each case is
// meant to break a single rule, so keep the rest of a new case valid, otherwise it may pass for
// the wrong reason.
TEST(Feed, InvalidDocumentsFailTheCheck) {
  const char* cases[] = {
      "", "[]", "null", R"("1.6.0")", "{", R"({"version":"1.6.0","url":"https://a/x","signature":"s"} x)",
      R"({"url":"https://a/x","signature":"s"})",                                         // no version
      R"({"version":1,"url":"https://a/x","signature":"s"})",                             // not a string
      R"({"version":"1.6","url":"https://a/x","signature":"s"})",                         // not semver
      R"({"version":"v1.6.0","url":"https://a/x","signature":"s"})",
      R"({"version":"1.6.0","pub_date":"yesterday","url":"https://a/x","signature":"s"})",
      R"({"version":"1.6.0","pub_date":5,"url":"https://a/x","signature":"s"})",
      R"({"version":"1.6.0","notes":["x"],"url":"https://a/x","signature":"s"})",
      R"({"version":"1.6.0","signature":"s"})",                                           // no url
      R"({"version":"1.6.0","url":"https://a/x"})",                                       // no signature
      R"({"version":"1.6.0","url":"/relative.exe","signature":"s"})",
      R"({"version":"1.6.0","url":"https://a/x","signature":7})",
      R"({"version":"1.6.0","platforms":[]})",
      R"({"version":"1.6.0","platforms":{"windows-x86_64":{"url":"https://a/x"}}})",
      R"({"version":"1.6.0","platforms":{"windows-x86_64":{"signature":"s"}}})",
      R"({"version":"1.6.0","platforms":{"windows-x86_64":"https://a/x"}})",
      // An entry for another platform is broken: the whole feed is.
      R"({"version":"1.6.0","platforms":{"windows-x86_64":{"url":"https://a/x","signature":"s"},"linux-x86_64":{}}})",
      R"({"version":"1.6.0","version":"1.7.0","url":"https://a/x","signature":"s"})",      // a key given twice
  };
  // The streamed text names the offending document, since the line number is the same for every
  // case.
  for (const char* c : cases) EXPECT_FALSE(parse_feed(c)) << c;
}

TEST(Feed, PlatformKeyOrder) {
  // Keys come most specific first. The bundle kind adds a suffixed key in front of the plain one,
  // and "unknown" adds none.
  EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"), (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(platform_keys("windows", "x86_64", "msi"), (std::vector<std::string>{"windows-x86_64-msi", "windows-x86_64"}));
  EXPECT_EQ(platform_keys("windows", "x86_64", "unknown"), (std::vector<std::string>{"windows-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "x86_64", "unknown"), (std::vector<std::string>{"linux-x86_64"}));

  // Holds a plain entry and an nsis one but no msi entry, so both an exact match and the fallback
  // can be seen in the same feed.
  auto both = *parse_feed(R"({"version":"1.6.0","platforms":{
      "windows-x86_64":{"url":"https://a/plain.exe","signature":"p"},
      "windows-x86_64-nsis":{"url":"https://a/nsis.exe","signature":"n"}}})");
  // For each bundle kind, the key whose entry must be chosen.
  struct Case {
    const char* kind;
    const char* key;
  } cases[] = {{"nsis", "windows-x86_64-nsis"}, {"msi", "windows-x86_64"}, {"unknown", "windows-x86_64"}};
  for (auto c : cases) {
    // For msi the keys are windows-x86_64-msi, then windows-x86_64. The first is not in the feed,
    // so the plain entry is taken; for nsis the first key already matches.
    auto picked = pick_package(both, platform_keys("windows", "x86_64", c.kind));
    ASSERT_TRUE(picked) << c.kind;
    EXPECT_EQ(picked->first, c.key) << c.kind;
  }
  // A feed for Windows only offers nothing to Linux.
  EXPECT_FALSE(pick_package(both, platform_keys("linux", "x86_64", "unknown")));
  // A top-level package serves every platform.
  auto top = *parse_feed(R"({"version":"1.6.0","url":"https://a/any.zip","signature":"t"})");
  // No key is looked up here: the package without a platform is returned whatever keys are passed
  // in.
  EXPECT_EQ(pick_package(top, platform_keys("linux", "x86_64", "unknown"))->second.url, "https://a/any.zip");
}

TEST(Feed, EndpointTemplates) {
  // A URL without variables must come back unchanged.
  EXPECT_EQ(expand_endpoint("https://m.example/downloads/latest.json", "1.5.3", "windows", "x86_64", "nsis"),
            "https://m.example/downloads/latest.json");
  // Variables are replaced in the path and in the query alike, and at each occurrence: {{target}}
  // appears twice and both become windows.
  EXPECT_EQ(expand_endpoint("https://m.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}&again={{target}}",
                            "1.5.3", "windows", "x86_64", "msi"),
            "https://m.example/windows/x86_64/1.5.3?k=msi&again=windows");
  // %7B and %7D are the percent-encoded braces, which a URL may carry in place of {{ and }}. Both
  // spellings have to expand.
  EXPECT_EQ(expand_endpoint("https://m.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                            "%7B%7Bbundle_type%7D%7D",
                            "1.5.3", "linux", "x86_64", "unknown"),
            "https://m.example/linux-x86_64/1.5.3/unknown");
  // A value holding a variable's name is not expanded again.
  EXPECT_EQ(expand_endpoint("{{current_version}}{{target}}", "{{target}}", "t", "a", "k"), "{{target}}t");
}

TEST(Base64, StrictDecoding) {
  // The good inputs cover one padding sign and none: 5 bytes give "aGVsbG8=", while 6 bytes fill
  // their two groups exactly.
  EXPECT_EQ(update_test::text_of(*base64_decode("aGVsbG8=")), "hello");
  EXPECT_EQ(update_test::text_of(*base64_decode("aGVsbG8h")), "hello!");
  EXPECT_EQ(update_test::text_of(*base64_decode("aGk=")), "hi");
  EXPECT_TRUE(base64_decode("")->empty());
  // Padding is mandatory, exact and allowed only at the end, and neither whitespace nor the
  // URL-safe letters - and _ are skipped or mapped. "aGl=" looks like "aGk=", but its last letter
  // sets a bit that belongs to no output byte, so accepting it would give "hi" a second spelling.
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aGV=bG8h", "aGVsbG8\n", " aGk=", "aGk=aGk=", "a===", "aGl=",
                          "aGVsbG-_", "****"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<unsigned char>(i));
    return b;
  }();
  for (std::size_t n = 0; n < 8; ++n) {
    // Lengths run from 250 to 255 and then repeat 250 and 251, so the slice stays within the 256
    // bytes. They cover all three remainders modulo 3, and with them each amount of padding.
    Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(250 + n % 6));
    EXPECT_EQ(*base64_decode(base64_encode(part.data(), part.size())), part);
  }
}

TEST(Package, KindsByContent) {
  using update_test::fake_msi;
  using update_test::fake_pe;
  using update_test::make_zip;
  // An empty kind means the package must be refused; otherwise it is the kind of installer that
  // has to be found.
  struct Case {
    const char* name;
    Bytes package;
    std::optional<PackageKind> kind;
  };
  // Offset 0x3c of an executable holds the position of its PE header, low byte first. Setting the
  // two low bytes to 0xff makes it at least 65535, so a reader that does not check it against the
  // size would read outside the buffer.
  Bytes pe_pointing_out = fake_pe();
  pe_pointing_out[0x3c] = 0xff;
  pe_pointing_out[0x3d] = 0xff;
  // A small zip may hold a large installer: no more than a package may be.
  const Bytes at_limit = make_zip({{"setup.exe", fake_pe(max_package_size)}}),
              past_limit = make_zip({{"setup.exe", fake_pe(max_package_size + 1)}});
  // The kind is judged by content and not by name alone: a bare package has no name at all, and
  // inside a zip the extension and the content must agree. Exactly one installer may be present,
  // though other files may sit beside it.
  const Case cases[] = {
      {"a zip whose installer is as large as a package may be", at_limit, PackageKind::nsis},
      {"a zip whose installer is a byte larger", past_limit, std::nullopt},
      {"an executable", fake_pe(), PackageKind::nsis},
      {"an MSI package", fake_msi(), PackageKind::msi},
      {"a zip with the executable", make_zip({{"Lumora_1.6.0_x64-setup.exe", fake_pe(4096)}}), PackageKind::nsis},
      {"a zip with the MSI, stored", make_zip({{"dir/Lumora.MSI", fake_msi(), false}}), PackageKind::msi},
      {"a zip with notes beside the installer", make_zip({{"README.txt", update_test::bytes_of("hi")}, {"setup.exe", fake_pe()}}),
       PackageKind::nsis},
      {"text", update_test::bytes_of("#!/bin/sh\nrm -rf /\n"), std::nullopt},
      {"empty", {}, std::nullopt},
      {"MZ without a PE header", update_test::bytes_of(std::string("MZ") + std::string(100, '\0')), std::nullopt},
      {"a PE offset past the end", pe_pointing_out, std::nullopt},
      {"a zip without an installer", make_zip({{"notes.txt", update_test::bytes_of("x")}}), std::nullopt},
      {"a zip with two installers", make_zip({{"a.exe", fake_pe()}, {"b.msi", fake_msi()}}), std::nullopt},
      {"a zip whose .exe is text", make_zip({{"setup.exe", update_test::bytes_of("not a program")}}), std::nullopt},
      {"a zip whose .msi is an executable", make_zip({{"setup.msi", fake_pe()}}), std::nullopt},
      {"an empty zip", make_zip({}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = installer_from_package(c.package);
    // Comparing only success or failure first makes the dereference of c.kind below valid: if r
    // holds a value here, so does c.kind. The error text is read only when r has failed.
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.name << (r ? "" : ": " + r.error().message);
    if (r) {
      EXPECT_EQ(r->kind, *c.kind) << c.name;
    }
  }
  // What a zip yields is the entry itself.
  auto inner = fake_pe(3000);
  // A byte altered in the middle makes this entry differ from a fresh fake_pe(3000), so the
  // comparison proves that the bytes came out of the archive.
  inner[2000] = 0x42;
  EXPECT_EQ(installer_from_package(make_zip({{"setup.exe", inner}}))->bytes, inner);
}

TEST(Package, DamagedZipArchivesFail) {
  const Bytes good = update_test::make_zip({{"setup.exe", update_test::fake_pe(2048)}});
  // The intact archive has to open first. Otherwise the loop below would pass even if every
  // archive were refused.
  ASSERT_TRUE(zip_installer_entry(good, 1 << 20));
  // A changed byte anywhere never crashes and never yields other content
  // silently; inside the compressed data it is always caught (CRC, sizes).
  const std::size_t data_at = 30 + std::string("setup.exe").size();
  // The compressed size is a 32-bit field at offset 18, low byte first. The top byte is widened
  // before the shift, because as an int a value of 128 or more would be shifted into the sign bit.
  const std::size_t packed = good[18] | (good[19] << 8) | (good[20] << 16) | (std::size_t(good[21]) << 24);
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes bad = good;
    // XOR with a non-zero value always changes the byte, so no round tests an undamaged copy by
    // accident.
    bad[at] ^= 0x5a;
    auto r = zip_installer_entry(bad, 1 << 20);
    if (at >= data_at && at < data_at + packed) {
      EXPECT_FALSE(r) << "byte " << at << " of the data";
    }
    // Outside the compressed data a change may go unnoticed, for example in a field the reader
    // does not use. Success is allowed there, provided the content is still the original.
    if (r) {
      EXPECT_EQ(r->bytes, update_test::fake_pe(2048)) << "byte " << at << " changed the content unnoticed";
    }
  }
  // Truncations.
  for (std::size_t n : {std::size_t(0), std::size_t(21), good.size() / 2, good.size() - 1})
    EXPECT_FALSE(zip_installer_entry(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)), 1 << 20)) << n;
  // An entry larger than allowed.
  EXPECT_FALSE(zip_installer_entry(good, 1000));
}

TEST(InstallerCommandLine, QuotingAndParameters) {
  EXPECT_EQ(quote_windows_arg("--minimized"), "--minimized");
  EXPECT_EQ(quote_windows_arg(""), "\"\"");
  EXPECT_EQ(quote_windows_arg("a b"), "\"a b\"");
  // Quotes inside an argument are escaped with a backslash, and the whole argument is wrapped in
  // quotes.
  EXPECT_EQ(quote_windows_arg("say \"hi\""), "\"say \\\"hi\\\"\"");
  // A trailing backslash is doubled, or it would escape the closing quote and the argument would
  // run on into the next one.
  EXPECT_EQ(quote_windows_arg("C:\\dir with space\\"), "\"C:\\dir with space\\\\\"");
  // Two backslashes before a quote become four, plus one that escapes the quote itself, so five
  // stand in front of it.
  EXPECT_EQ(quote_windows_arg("a\\\\\"b c"), "\"a\\\\\\\\\\\"b c\"");
  // Backslashes are literal when no quote follows, so an argument without spaces or quotes stays
  // as it is.
  EXPECT_EQ(quote_windows_arg("back\\slash"), "back\\slash");

  EXPECT_EQ(nsis_parameters({"--minimized"}), "/S /UPDATE /ARGS --minimized");
  // /ARGS is kept with nothing after it, and no trailing space is left behind.
  EXPECT_EQ(nsis_parameters({}), "/S /UPDATE /ARGS");
  EXPECT_EQ(nsis_parameters({"--minimized", "a b"}), "/S /UPDATE /ARGS --minimized \"a b\"");
  EXPECT_EQ(msi_parameters("C:\\Temp\\x y\\lumora-setup.msi", {"--minimized"}),
            "/i \"C:\\Temp\\x y\\lumora-setup.msi\" /quiet /promptrestart LAUNCHAPPARGS=\"--minimized\"");
  // Quoting happens twice. The argument first becomes "a b" with its quotes, then each of those is
  // doubled inside the quoted property value, which gives three in a row at both ends.
  EXPECT_EQ(msi_parameters("C:\\t.msi", {"a b"}), "/i C:\\t.msi /quiet /promptrestart LAUNCHAPPARGS=\"\"\"a b\"\"\"");
  EXPECT_EQ(msi_parameters("C:\\t.msi", {}), "/i C:\\t.msi /quiet /promptrestart LAUNCHAPPARGS=\"\"");
}

}  // namespace
