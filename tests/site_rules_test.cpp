/*
 * Checks the rules for building a site of pages on values in memory, without touching a file. The
 * first tests cover names, line ends, settings, the hash, the record's text form and the index
 * pages. The rest fill a Facts with sources, existing files and perhaps a record, pass it to
 * plan_run, and compare the plan, written out as one line by steps, with the expected line.
 * Site::made stands in for a finished run, so that a test can change one thing afterwards and plan
 * again.
 */
#include "site_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv2html::site {
namespace {

// The match is on the last three bytes and on letter case: a bare ".kv" is a source, "UPPER.KV" is
// not.
TEST(SiteNames, SourcesEndInDotKvExactly) {
    const std::pair<const char*, bool> cases[] = {
        {"prog.kv", true},   {".kv", true},       {".hidden.kv", true},    {"a.b.kv", true},
        {"UPPER.KV", false}, {"Mixed.Kv", false}, {"prog.kv.html", false}, {"prog.kvx", false},
        {"prog.kv~", false}, {"kv", false},
    };
    for (const auto& [name, source] : cases) EXPECT_EQ(is_source_name(name), source) << name;
}

// The title drops the folders, and only a bare name that starts with "-" gets "./" in front:
// "a/-dash.kv" gives "./-dash.kv", while the dash in "-x/y.kv" goes with its folder. The page path
// keeps the whole path and adds ".html".
TEST(SiteNames, PagesAreTitledByTheBareNameAsTheProgramIsGivenIt) {
    const std::pair<const char*, const char*> cases[] = {
        {"prog.kv", "prog.kv"},
        {"a/b/prog.kv", "prog.kv"},
        {"a/-dash.kv", "./-dash.kv"},
        {"-x/y.kv", "y.kv"},
        {".kv", ".kv"},
        {"odd dir/$a%b:c#d.kv", "$a%b:c#d.kv"},
    };
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(page_title(path), title) << path;
        EXPECT_EQ(page_path(path), std::string(path) + ".html");
    }
}

// A last line without an end gains one, but an empty text stays empty. "last\r" gains only the LF,
// because its CR already counts as half of the line end.
TEST(SiteCopies, EndEveryLineInCrLf) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a\n", "a\r\n"},
        {"a\r\n", "a\r\n"},
        {"a", "a\r\n"},
        {"a\nb", "a\r\nb\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\r\r\n", "a\r\r\n"},  // one CR before the line end is the line end's own
        {"a\rb\n", "a\rb\r\n"},  // a CR inside a line stays
        {"last\r", "last\r\n"},
    };
    for (const auto& [text, copy] : cases) EXPECT_EQ(crlf_copy(text), copy);
    // The lengths are given because a string built from a plain literal would stop at the NUL:
    // four bytes go in and five come out.
    EXPECT_EQ(crlf_copy(std::string("x\0y\n", 4)), std::string("x\0y\r\n", 5));
}

// An empty optional means the value is refused. Accepted values are the single digits 1 to 9,
// "keep" as 0 and "remove" as -1, so the digit "0" is refused although 0 is a valid result.
TEST(SiteSettings, TabsAreOneToNineKeepOrRemove) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1", 1},   {"4", 4},  {"9", 9}, {"keep", 0}, {"remove", -1}, {"0", {}},  {"10", {}},
        {"12", {}}, {"x", {}}, {"", {}}, {"-4", {}},  {"Keep", {}},   {"4 ", {}},
    };
    for (const auto& [value, tabsize] : cases) {
        EXPECT_EQ(parse_tabs(value), tabsize) << value;
        // tabs_name has to give back a spelling that parse_tabs accepts, or a setting could not
        // make the trip through text.
        if (tabsize) {
            EXPECT_EQ(parse_tabs(tabs_name(*tabsize)), tabsize);
        }
    }
}

TEST(SiteHash, TellsEditsApartAndIsTheSameEverywhere) {
    EXPECT_NE(content_hash("int a;"), content_hash("int b;"));
    // The length has to count: a single zero byte must not hash like no bytes at all.
    EXPECT_NE(content_hash(""), content_hash(std::string(1, '\0')));
    // Sixteen bytes that differ in the last one only.
    EXPECT_NE(content_hash("0123456789abcdef"), content_hash("0123456789abcdeF"));
    // A record made on one system is read on another: the value is fixed.
    EXPECT_EQ(content_hash("int a;"), content_hash(std::string("int a;")));
    // The text is 29 bytes long, three groups of eight and five left over, so its length is no
    // multiple of eight.
    EXPECT_EQ(content_hash("words of eight, then the rest"), 0xf2536d2a6a06ee7cu)
        << std::hex << content_hash("words of eight, then the rest");
}

// One source in full, one pending, the root's index (folder "") and that of a folder. The space
// and the "%" in the names are there to be escaped.
Record sample_record() {
    Record record;
    record.settings = {0x0123456789abcdefu, 4, true, true};
    record.sources.push_back(
        {"a b/x%.kv", false, {10, 1700000000123456789}, 42, Stamp{12, 5}, {300, 6}});
    record.sources.push_back({"p.kv", true, {}, 0, {}, {}});
    record.indexes.push_back({"", 7, {100, 8}});
    record.indexes.push_back({"a b", 9, {90, 9}});
    return record;
}

TEST(SiteRecord, HoldsRelativePathsAndReadsBackWhatItWrote) {
    const std::string text = write_record(sample_record());
    // Fields are parted by spaces and the path comes last with its own spaces escaped, so a line
    // splits in one way only. The 42 is written as 16 hex digits ending in 2a, sizes and times in
    // decimal, and the root folder, which would be an empty field, as ".".
    EXPECT_EQ(text,
              "kv2html-site record 1\n"
              "settings 0123456789abcdef tabs=4 crlf=1 site=1\n"
              "source 10 1700000000123456789 000000000000002a 12 5 300 6 a%20b/x%25.kv\n"
              "pending p.kv\n"
              "index 0000000000000007 100 8 .\n"
              "index 0000000000000009 90 9 a%20b\n");
    const std::optional<Record> read = read_record(text);
    ASSERT_TRUE(read);
    // Writing the record again compares every field that has a place in the text, without naming
    // each one.
    EXPECT_EQ(write_record(*read), text);
    EXPECT_EQ(read->sources[0].path, "a b/x%.kv");
    EXPECT_EQ(read->indexes[0].folder, "");
}

TEST(SiteRecord, RefusesWhatItDidNotWrite) {
    const std::string header = "kv2html-site record 1\nsettings 0 tabs=4 crlf=0 site=1\n";
    const char* const bad[] = {
        "",
        "kv2html-site record 2\nsettings 0 tabs=4 crlf=0 site=1\n",
        "kv2html-site record 1\nsettings 0 tabs=12 crlf=0 site=1\n",
        "kv2html-site record 1\nsettings 0 tabs=4 crlf=0\n",
        "kv2html-site record 1\nsettings 0 tabs=4 crlf=0 site=1",  // cut short
    };
    // In order: no text, another format number, a tab width out of range, a missing site field and
    // a last line without its newline.
    for (const char* text : bad) EXPECT_FALSE(read_record(text)) << text;
    // Paths that would lead out of the site, or are no path at all.
    const char* const paths[] = {"..",      "../x.kv", "a/../../x.kv", "/etc/x.kv", "%2Fetc/x.kv",
                                 "a//b.kv", "./a.kv",  "a%00b.kv",     "%zz.kv",    "a%2",
                                 "."};
    // Escapes do not get a path through: "%2F" would put a slash in front, "%00" a NUL inside, and
    // "%zz" and "a%2" are not whole escapes. A "." stands for the root in an index line but is no
    // source.
    for (const char* path : paths) {
        EXPECT_FALSE(read_record(header + "pending " + path + "\n")) << path;
        EXPECT_FALSE(read_record(header + "source 1 2 3 4 5 6 7 " + path + "\n")) << path;
    }
    EXPECT_FALSE(read_record(header + "index 1 2 3 ../x\n"));
    // The same header is accepted with good paths, so the pending and index lines above were
    // refused for their paths.
    EXPECT_TRUE(read_record(header + "pending a/b.kv\nindex 1 2 3 .\n"));
}

TEST(SiteIndex, ListsFoldersAndPagesEscapedAsThePagesAre) {
    // The root has no "../" link, as nothing lies above it. Folders are listed before pages.
    EXPECT_EQ(index_page("", {{"lib"}, {"main.kv"}}),
              "<html>\n<title>/</title>\n<body>\n<b>/</b>\n<hr>\n<pre>\n"
              "<a href=\"lib/index.html\">lib/</a>\n"
              "<a href=\"main.kv.html\">main.kv</a>\n"
              "</pre>\n</body>\n</html>\n");
    // Each name is escaped twice in different ways: for HTML in the text shown, and with percent
    // signs in the link, where a bare "#" would start a fragment.
    EXPECT_EQ(index_page("a&b/<c>", {{"\"q\""}, {"x y#1.kv", "-d.kv"}}),
              "<html>\n<title>/a&amp;b/&lt;c&gt;/</title>\n<body>\n<b>/a&amp;b/&lt;c&gt;/</b>\n"
              "<hr>\n<pre>\n"
              "<a href=\"../index.html\">../</a>\n"
              "<a href=\"%22q%22/index.html\">&quot;q&quot;/</a>\n"
              "<a href=\"x%20y%231.kv.html\">x y#1.kv</a>\n"
              "<a href=\"-d.kv.html\">-d.kv</a>\n"
              "</pre>\n</body>\n</html>\n");
}

// A site's facts built up in a few words: each source found with a stamp, and what is in the
// site now.
struct Site {
    // What plan_run is given. Tests also change it directly where the methods below have no word
    // for the change.
    Facts facts;

    // Sources are planned in the order they are added. The default time lies well before that of
    // file() below, so a source does not look as if it changed just as its page was made.
    Site& source(const std::string& path, Stamp stamp = {10, 1'000'000'000'000}) {
        facts.sources.emplace_back(path, stamp);
        return *this;
    }
    // Replaces the entry if the path is there already, so a second call changes a file's stamp.
    // The record is left alone: a file added only here is one the site does not know as its own.
    Site& file(const std::string& path, Stamp stamp = {20, 2'000'000'000'000}) {
        facts.existing[path] = {Kind::file, stamp};
        return *this;
    }
    Site& folder(const std::string& path) {
        facts.existing[path] = {Kind::folder, {}};
        return *this;
    }
    // As a whole run leaves it: the record and every file it names.
    Site& made() {
        Record record;
        record.settings = facts.settings;
        // Planned before any file is added, so the plan sees the state that the run would start
        // from.
        const Plan plan = plan_run(facts);
        Stamp next{20, 2'000'000'000'000};
        for (const SourceStep& step : plan.sources) {
            // What the plan leaves out gets neither a file nor a line in the record.
            if (step.step == Step::leave_out) continue;
            // The result is used unchecked: each path in the plan's sources has to be one of those
            // in facts.
            const auto& found = *std::find_if(facts.sources.begin(), facts.sources.end(),
                                              [&](const auto& s) { return s.first == step.path; });
            MadeSource made{step.path, false, found.second, 1, {}, next};
            file(page_path(step.path), next);
            // Only a site folder holds copies of the sources. Without one, copy stays empty and
            // the source itself is not listed as a made file.
            if (facts.settings.site) {
                made.copy = next;
                file(step.path, next);
            }
            record.sources.push_back(made);
        }
        for (const IndexStep& step : plan.indexes) {
            if (step.step == Step::leave_out) continue;
            // The hash is the plan's own, so planning the same folder again compares equal hashes.
            record.indexes.push_back({step.folder, step.hash, next});
            file(step.folder.empty() ? "index.html" : step.folder + "/index.html", next);
        }
        // Replaces any earlier record whole.
        facts.record = record;
        return *this;
    }
};

// Writes a plan as one line: sources as "path:step", indexes as "[folder]:step" with "[]" for the
// root, then "rm", "rmdir" and the recipe's settings. A step that is none of those named prints as
// "out" with its reason, so a failed comparison shows why something was left out.
std::string steps(const Plan& plan) {
    std::string text;
    for (const SourceStep& step : plan.sources) {
        text += step.path + ":";
        text += step.step == Step::keep            ? "keep"
                : step.step == Step::make          ? "make"
                : step.step == Step::check_content ? "check"
                                                   : "out(" + step.reason + ")";
        text += ' ';
    }
    for (const IndexStep& step : plan.indexes) {
        text += "[" + step.folder + "]:";
        text += step.step == Step::keep   ? "keep"
                : step.step == Step::make ? "make"
                                          : "out(" + step.reason + ")";
        text += ' ';
    }
    for (const std::string& path : plan.remove) text += "rm " + path + ' ';
    for (const std::string& path : plan.prune) text += "rmdir " + path + ' ';
    if (plan.remove_recipe_settings) text += "rm-recipe-settings";
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Three sources in three folders, the root, a and a/b, which call for three indexes. The chained
// calls return a reference to the temporary, so the move saves a copy.
Site tree() { return std::move(Site().source("a/b/x.kv").source("a/y.kv").source("top.kv")); }

TEST(SitePlan, AFirstRunMakesEverySourceAndIndex) {
    EXPECT_EQ(steps(plan_run(tree().facts)),
              "a/b/x.kv:make a/y.kv:make top.kv:make []:make [a]:make [a/b]:make");
}

// The starting point for the tests below: after made(), any step other than keep comes from the
// change the test makes.
TEST(SitePlan, ARunWithNothingChangedKeepsEverything) {
    Site site = tree().made();
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:keep a/y.kv:keep top.kv:keep []:keep [a]:keep [a/b]:keep");
}

TEST(SitePlan, RemakesWhatChanged) {
    // Each case touches only a/y.kv, which is sources[1] in the facts and in the record. The names
    // in the folders stay the same, so the indexes are kept.
    const std::pair<const char*, void (*)(Site&)> cases[] = {
        {"a/y.kv:make", [](Site& s) { s.facts.sources[1].second.size = 11; }},
        {"a/y.kv:make", [](Site& s) { s.facts.sources[1].second.time += 1; }},
        {"a/y.kv:make", [](Site& s) { s.facts.existing.erase("a/y.kv.html"); }},
        {"a/y.kv:make", [](Site& s) { s.facts.existing.erase("a/y.kv"); }},
        {"a/y.kv:make",
         [](Site& s) {
             s.file("a/y.kv.html", {21, 3});
         }},
        {"a/y.kv:make",
         [](Site& s) {
             // The size stays 20 as recorded and only the time differs, which is enough to make it
             // again.
             s.file("a/y.kv", {20, 3});
         }},
        {"a/y.kv:make", [](Site& s) { s.facts.record->sources[1].pending = true; }},
        // Changed within the tick of a coarse clock after the page was made.
        {"a/y.kv:check",
         [](Site& s) {
             // Facts and record get the same time, so the source still matches its stamp. It is
             // the gap of 1 to the page's time, 2'000'000'000'000, that asks for a look at the
             // content.
             s.facts.sources[1].second.time = 2'000'000'000'000 - 1;
             s.facts.record->sources[1].source.time = 2'000'000'000'000 - 1;
         }},
    };
    for (const auto& [expected, change] : cases) {
        Site site = tree().made();
        change(site);
        EXPECT_EQ(steps(plan_run(site.facts)), std::string("a/b/x.kv:keep ") + expected +
                                                   " top.kv:keep []:keep [a]:keep [a/b]:keep");
    }
}

// All three settings bear on the pages but not on the lists of names, so the indexes are kept.
// Force, below, makes those again too.
TEST(SitePlan, OtherSettingsOrAnotherProgramRemakeEverything) {
    const std::pair<const char*, void (*)(Settings&)> cases[] = {
        {"tabs", [](Settings& s) { s.tabsize = 8; }},
        {"crlf", [](Settings& s) { s.crlf = true; }},
        {"program", [](Settings& s) { s.program = 99; }},
    };
    for (const auto& [what, change] : cases) {
        Site site = tree().made();
        change(site.facts.settings);
        EXPECT_EQ(steps(plan_run(site.facts)),
                  "a/b/x.kv:make a/y.kv:make top.kv:make []:keep [a]:keep [a/b]:keep")
            << what;
    }
}

TEST(SitePlan, ForceRemakesEveryPageAndIndex) {
    Site site = tree().made();
    site.facts.force = true;
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:make a/y.kv:make top.kv:make []:make [a]:make [a/b]:make");
}

TEST(SitePlan, AGoneSourceTakesItsFilesAndTheFoldersItEmpties) {
    Site site = tree().made();
    site.facts.sources.erase(site.facts.sources.begin());  // a/b/x.kv
    // The index of a loses its link to b, while the root still lists a. The folder a is among
    // those to prune although a/y.kv stays in it, so prune names folders that may be empty,
    // deepest first, not ones known to be.
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/y.kv:keep top.kv:keep []:keep [a]:make "
              "rm a/b/index.html rm a/b/x.kv rm a/b/x.kv.html rmdir a/b rmdir a");
    // An added one is made, and so is the index of each folder it joins.
    site = tree().made();
    // The new source goes at the end of the list. Only a/b gains a name; a already listed b and
    // keeps its index.
    site.source("a/b/z.kv");
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:keep a/y.kv:keep top.kv:keep a/b/z.kv:make []:keep [a]:keep [a/b]:make");
}

TEST(SitePlan, NeverWritesOverAFileItDidNotMake) {
    Site site = tree();
    // There is no record here, so both files count as someone else's. Each blocks its own step
    // only, and the index of a is still made.
    site.file("a/y.kv.html").file("index.html");
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:make "
              "a/y.kv:out('a/y.kv.html' was not made by kv2html-site; remove it to have it made) "
              "top.kv:make "
              "[]:out('index.html' was not made by kv2html-site; remove it to have it made) "
              "[a]:make [a/b]:make");
    // Nor over a folder or anything else at a file's place.
    site = tree();
    site.folder("top.kv.html");
    // In a site folder a/y.kv is the place of the copy, so something there that is not a plain
    // file blocks the source as much as a folder at its page's place does.
    site.facts.existing["a/y.kv"] = {Kind::other, {}};
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:make a/y.kv:out('a/y.kv' is not a plain file) "
              "top.kv:out('top.kv.html' is a folder) []:make [a]:make [a/b]:make");
    // A site the make recipe made is taken over, its settings file removed: its copies and
    // pages, but no index page, which the recipe never made.
    site = tree();
    site.file("a/y.kv.html").file("a/y.kv").file("index.html");
    site.facts.adopt = true;
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a/b/x.kv:make a/y.kv:make top.kv:make "
              "[]:out('index.html' was not made by kv2html-site; remove it to have it made) "
              "[a]:make [a/b]:make rm-recipe-settings");
}

TEST(SitePlan, NamesThatCollideAreLeftOutAndSaid) {
    // A page that is a folder of sources, an index that is one, the record's name.
    Site site;
    // The page of a.kv is a.kv.html, the very name the second source needs as a folder; the source
    // listed first keeps it. Against an index the source wins, so the root goes without one.
    // Folders whose only source is left out get no index.
    site.source("a.kv")
        .source("a.kv.html/b.kv")
        .source("index.html/c.kv")
        .source(".kv2html-site/d.kv");
    EXPECT_EQ(steps(plan_run(site.facts)),
              "a.kv:make "
              "a.kv.html/b.kv:out(its folder 'a.kv.html' is taken by the source 'a.kv') "
              "index.html/c.kv:make "
              ".kv2html-site/d.kv:out(its folder '.kv2html-site' is taken by the site's "
              "record) "
              "[]:out(its index 'index.html' is taken by the source 'index.html/c.kv') "
              "[index.html]:make");
    // Where letter case is not told apart, as on Windows.
    site = Site();
    // With case folded, A.kv and a.kv are one file, and d and D one folder, and the first listed
    // wins again. With case told apart all four are made, and D gets an index of its own.
    site.source("A.kv").source("a.kv").source("d/x.kv").source("D/y.kv");
    site.facts.fold_case = true;
    EXPECT_EQ(steps(plan_run(site.facts)),
              "A.kv:make a.kv:out(its file 'a.kv' is taken by the source 'A.kv') "
              "d/x.kv:make D/y.kv:out(its folder 'D' is taken by the source 'd/x.kv') "
              "[]:make [d]:make");
    site.facts.fold_case = false;
    EXPECT_EQ(steps(plan_run(site.facts)),
              "A.kv:make a.kv:make d/x.kv:make D/y.kv:make []:make [D]:make [d]:make");
}

TEST(SitePlan, WithoutASiteFolderPagesGoBesideTheSourcesAndNothingElse) {
    Site site = tree();
    site.facts.settings.site = false;
    EXPECT_EQ(steps(plan_run(site.facts)), "a/b/x.kv:make a/y.kv:make top.kv:make");
    site.made();
    EXPECT_EQ(steps(plan_run(site.facts)), "a/b/x.kv:keep a/y.kv:keep top.kv:keep");
    // Only the page of top.kv is removed. There is no copy to remove, since the file of that name
    // is the source.
    site.facts.sources.pop_back();
    EXPECT_EQ(steps(plan_run(site.facts)), "a/b/x.kv:keep a/y.kv:keep rm top.kv.html");
    // A site's record names copies, which here would be the sources: it is no record here,
    // and nothing it names is removed.
    Site other = tree().made();
    // The record was made with a site folder and the settings now say there is none. As the record
    // is set aside, the pages look like files of someone else, and top.kv, though gone from the
    // sources, leads to no removal.
    other.facts.settings.site = false;
    other.facts.sources.pop_back();
    EXPECT_EQ(steps(plan_run(other.facts)),
              "a/b/x.kv:out('a/b/x.kv.html' was not made by kv2html-site; remove it to have it "
              "made) a/y.kv:out('a/y.kv.html' was not made by kv2html-site; remove it to have "
              "it made)");
}

TEST(SitePlan, TheRecordDuringARunKeepsEveryFileItMayLeave) {
    Site site = tree().made();
    // One source gone, one changed and one untouched, so that the plan holds a removal, a make and
    // a keep.
    site.facts.sources.erase(site.facts.sources.begin());
    site.facts.sources[0].second.size = 11;
    const Plan plan = plan_run(site.facts);
    const Record during = record_during(site.facts, plan);
    std::string text;
    // The gone source is still listed, as pending, so its files stay known as the site's until
    // they are removed. An index to be made again is marked by an empty page stamp, while that of
    // a/b, which is to go, keeps its stamp.
    for (const MadeSource& made : during.sources) {
        text += made.path + (made.pending ? ":pending " : ":made ");
    }
    for (const MadeIndex& made : during.indexes) {
        text += "[" + made.folder + (made.page == Stamp{} ? "]:pending " : "]:made ");
    }
    EXPECT_EQ(text, "a/b/x.kv:pending a/y.kv:pending top.kv:made []:made [a]:pending [a/b]:made ");
    // Read as the next run's record, whatever was left is the site's and is done again.
    Site next = site;
    // As if the run had stopped before it did anything: the same facts with the record written
    // during it lead to the same work again.
    next.facts.record = during;
    EXPECT_EQ(steps(plan_run(next.facts)),
              "a/y.kv:make top.kv:keep []:keep [a]:make "
              "rm a/b/index.html rm a/b/x.kv rm a/b/x.kv.html rmdir a/b rmdir a");
}

}  // namespace
}  // namespace kv2html::site
