// make_bench_app MAIN_EXE OUTPUT_FOLDER
//
// Writes an application folder shaped like the packaged editor: 132 files,
// about 150 MB, the main executable first (MAIN_EXE padded to about 54 MB),
// 45 DLLs, 41 extension modules, 11 UI files, 11 text files, 16 images,
// 3 layered image documents, a YAML, a PEM bundle, an RTF and a style sheet;
// 42, 48, 23 and 19 files at depths 0 to 3. Built from real files of this
// machine (Wine's PE DLLs, its images and texts) so that it compresses like
// the real thing, and the same bytes every run on the same machine.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path wine_dlls = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
// Decimal megabytes: the executable comes out at exactly 54,000,000 bytes, and 24,000,000 is the
// mark at which whole DLLs give way to gzip files as its filling.
constexpr std::uintmax_t main_executable_bytes = 54ull * 1000 * 1000;
constexpr std::uintmax_t main_code_bytes = 24ull * 1000 * 1000;

std::string slurp(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files below `root` whose names end in `suffix`, in a fixed order.
std::vector<fs::path> sorted_files(const fs::path &root, const std::string &suffix, std::uintmax_t at_least,
                                   std::uintmax_t at_most)
{
    std::vector<fs::path> found;
    std::error_code error;
    // A missing root gives an empty list and a failed step ends the walk with what was found so
    // far; callers that need a minimum number of files check for it themselves.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const auto &path = it->path();
        const std::string name = path.filename().string();
        // The length test must come before the comparison, since the subtraction would wrap for a
        // name shorter than the suffix. An empty suffix matches every name. is_regular_file()
        // follows symbolic links, so links are turned away separately.
        if (it->is_regular_file() && !it->is_symlink() && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const auto size = it->file_size();
            if (size >= at_least && size <= at_most)
                found.push_back(path);
        }
    }
    // Directory order is up to the file system; main picks files by index, so without the sort its
    // choice could differ between runs.
    std::sort(found.begin(), found.end());
    return found;
}

// Every file that stays in the output goes through write(), which checks the name and keeps the
// count and byte total that main reports at the end.
class app_writer {
public:
    explicit app_writer(fs::path root) : root_(std::move(root)) {}

    void write(const std::string &relative, const std::string &bytes)
    {
        // Windows file names ignore case, so "A.dll" and "a.dll" would be one file there: names
        // are compared in lower case but written as given. The cast to unsigned char matters
        // because tolower is undefined for negative values.
        std::string folded = relative;
        std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!names_.insert(folded).second)
            throw std::runtime_error("two files would be named " + relative);
        // The limit covers the whole relative path, folders included. Below "modules/core/ext/",
        // with the "_" and ".pyd" added to it, 27 characters are left for a DLL's stem.
        if (relative.size() > 49)
            throw std::runtime_error("name over 49 characters: " + relative);
        if (bytes.empty())
            throw std::runtime_error("nothing to write for " + relative);
        const fs::path file = root_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        total_ += bytes.size();
        ++count_;
    }

    void copy(const std::string &relative, const fs::path &source) { write(relative, slurp(source)); }

    std::uintmax_t total() const { return total_; }
    int count() const { return count_; }
    const fs::path &root() const { return root_; }

private:
    fs::path root_;
    std::set<std::string> names_;
    std::uintmax_t total_ = 0;
    int count_ = 0;
};

// Real prose: the licence texts every Debian system carries.
std::string prose()
{
    std::string text;
    for (const auto &file : sorted_files("/usr/share/common-licenses", "", 1, ~0ull))
        text += slurp(file);
    // The longest slice taken is 31000 bytes, for the last UI file, so this minimum also keeps the
    // divisor in slice() well above zero.
    if (text.size() < 100000)
        throw std::runtime_error("too little text in /usr/share/common-licenses");
    return text;
}

// Wraps the start so that the slice always ends inside the text, which must be longer than
// `length`. With 100000 bytes of text, start 79190 and length 31000, the slice begins at 79190 %
// 69000 = 10190.
std::string slice(const std::string &text, std::size_t start, std::size_t length)
{
    return text.substr(start % (text.size() - length), length);
}

// The index sets both where the words start and how many there are: 6000 bytes for panel 0, 31000
// for panel 10. At 90 bytes a label that makes 67 and 345 labels.
std::string ui_file(const std::string &text, int index)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\">\n";
    xml += fmt::format(" <class>Panel{}</class>\n <widget class=\"QWidget\" name=\"panel{}\">\n", index, index);
    const std::string words = slice(text, 7919u * index, 6000 + 2500 * index);
    std::size_t at = 0;
    for (int row = 0; at < words.size(); ++row) {
        const std::size_t end = std::min(words.size(), at + 90);
        std::string label = words.substr(at, end - at);
        for (char &c : label) {
            // Characters that would break the XML become spaces, one for one, so each label keeps
            // its length.
            if (c == '<' || c == '>' || c == '&' || c == '\n' || c == '"')
                c = ' ';
        }
        xml += fmt::format("  <widget class=\"QLabel\" name=\"label_{}\">\n   <property name=\"geometry\"><rect><x>12</x>"
                           "<y>{}</y><width>480</width><height>24</height></rect></property>\n   <property "
                           "name=\"text\"><string>{}</string></property>\n  </widget>\n",
                           row, 12 + 28 * row, label);
        at = end;
    }
    return xml + " </widget>\n</ui>\n";
}

std::string rtf(const std::string &text)
{
    std::string out = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\\fs24\n";
    for (char c : text) {
        // Backslashes and braces are RTF's own syntax and need a backslash before them; a bare
        // line break means nothing to a reader, hence the \par below.
        if (c == '\\' || c == '{' || c == '}')
            out += '\\';
        out += c == '\n' ? std::string("\\par\n") : std::string(1, c);
    }
    return out + "}\n";
}

// An icon file holding one PNG image.
std::string ico_with_png(const std::string &png)
{
    // Brace lists, not string literals: a literal would end at its first zero byte.
    std::string ico = {0, 0, 1, 0, 1, 0};
    // The image follows 6 header bytes, 8 bytes of entry and these two 4-byte values: 6 + 8 + 8 =
    // 22.
    const std::uint32_t size = static_cast<std::uint32_t>(png.size()), offset = 22;
    ico += std::string{0, 0, 0, 0, 1, 0, 32, 0};
    // Size first, then offset, each with its low byte first whatever the machine's byte order: 22
    // becomes 16 00 00 00 in hexadecimal.
    for (std::uint32_t value : {size, offset})
        for (int i = 0; i < 4; ++i)
            ico += static_cast<char>((value >> (8 * i)) & 0xFF);
    return ico + png;
}

// Runs the command through the shell and throws on any status but 0, so a failed conversion stops
// the build before its result is read.
void run(const std::string &command)
{
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_bench_app MAIN_EXE OUTPUT_FOLDER\n");
        return 2;
    }
    try {
        const fs::path output = argv[2];
        // Deletes all that stands in OUTPUT_FOLDER; files left by an earlier run would otherwise
        // be in the tree without being counted.
        fs::remove_all(output);
        app_writer app(output);

        // The main executable: a real small program with an overlay, as a
        // frozen application carries one: real PE code, then an archive of
        // already compressed data (the documentation's gzip files).
        std::vector<fs::path> dlls = sorted_files(wine_dlls, ".dll", 250 * 1000, 3350 * 1000);
        std::vector<fs::path> large = sorted_files(wine_dlls, ".dll", 3350 * 1000, ~0ull);
        std::vector<fs::path> archives = sorted_files("/usr/share/doc", ".gz", 1000, ~0ull);
        std::string main = slurp(argv[1]);
        // MAIN_EXE stays at the front, so its headers are still where the loader looks. Whole DLLs
        // are added until the mark is passed or they run out; the gzip files then fill whatever
        // remains.
        for (std::size_t i = 0; main.size() < main_code_bytes && i < large.size(); ++i)
            main += slurp(large[i]);
        for (std::size_t i = 0; main.size() < main_executable_bytes && i < archives.size(); ++i)
            main += slurp(archives[i]);
        if (main.size() < main_executable_bytes)
            throw std::runtime_error("not enough DLLs and gzip files on this machine for the main executable");
        // The last archive added usually overshoots, so the end is cut to the exact size.
        main.resize(main_executable_bytes);
        app.write("Quillark.exe", main);

        // 45 DLLs and 41 extension modules, every other DLL of Wine's of a middling size.
        std::vector<fs::path> picked;
        // Taking every other one, 86 picks need at least 171 candidates (indexes 0 to 170).
        for (std::size_t i = 0; i < dlls.size() && picked.size() < 86; i += 2)
            picked.push_back(dlls[i]);
        if (picked.size() < 86)
            throw std::runtime_error("not enough DLLs in " + wine_dlls.string());
        // The first 41 join the executable at the top, which makes 42 files at depth 0; the other
        // 4 go to lib/.
        for (int i = 0; i < 45; ++i)
            app.copy((i < 41 ? "" : "lib/") + picked[i].filename().string(), picked[i]);
        for (int i = 0; i < 41; ++i) {
            const std::string stem = picked[45 + i].stem().string();
            // Continues after the 45 DLLs, so no pick is used twice: 6 modules at depth 1, 20 at
            // depth 2 and 15 at depth 3.
            const std::string folder = i < 6 ? "modules/" : i < 26 ? "modules/core/" : "modules/core/ext/";
            app.copy(folder + "_" + stem + ".pyd", picked[45 + i]);
        }

        // UI definitions, prompt templates and the other texts.
        const std::string text = prose();
        for (int i = 0; i < 11; ++i)
            app.write(fmt::format("ui/panel_{:02}.ui", i), ui_file(text, i));
        const char *prompts[] = {"continue_scene", "summarize_chapter", "character_voice", "plot_holes",
                                 "dialogue_polish", "scene_outline", "title_ideas", "tone_check",
                                 "synopsis", "beta_reader"};
        for (int i = 0; i < 10; ++i)
            app.write(fmt::format("prompts/{}.txt", prompts[i]), slice(text, 104729u * (i + 1), 1500 + 700 * i));
        std::string requirements;
        // Each package's folder name becomes one line, until the text passes 1600 bytes. With no
        // package found the text stays empty and write() throws.
        for (const auto &entry : sorted_files("/usr/share/doc", "copyright", 0, ~0ull)) {
            requirements += entry.parent_path().filename().string() + ">=1.0\n";
            if (requirements.size() > 1600)
                break;
        }
        app.write("resources/requirements.txt", requirements);
        std::string yaml = "build:\n  product: Quillark\n  version: 1.1.4\n  company: Korvanta\n  modules:\n";
        for (int i = 0; i < 41; ++i)
            yaml += "    - name: " + picked[45 + i].stem().string() + "\n      optimize: true\n";
        app.write("resources/build.yaml", yaml);
        app.copy("resources/cacert.pem", "/etc/ssl/certs/ca-certificates.crt");
        app.write("resources/welcome.rtf", rtf(slice(text, 31337, 30000)));
        const auto styles = sorted_files("/usr/share/doc", ".css", 2000, 60000);
        // Prose stands in where no style sheet of fitting size exists, so the file count stays the
        // same.
        app.write("resources/editor.qss", styles.empty() ? slice(text, 999, 9000) : slurp(styles.front()));

        // Images: real PNGs, icons around two of them, bitmaps and layered
        // documents converted from them, and backup copies.
        const auto pngs = sorted_files("/usr/share", ".png", 4000, 200000);
        if (pngs.size() < 14)
            throw std::runtime_error("fewer than 14 PNG images below /usr/share");
        // Fourteen evenly spaced picks are shared by this loop (0 to 9), the icons (10, 11) and
        // the bitmaps (12, 13). With 28 PNGs they are indexes 0, 2, 4 and so on to 26; with 14 or
        // more no two coincide.
        for (int i = 0; i < 10; ++i)
            app.copy(fmt::format("images/image_{:02}.png", i), pngs[i * pngs.size() / 14]);
        for (int i = 0; i < 2; ++i)
            app.write(fmt::format("images/icon_{}.ico", i), ico_with_png(slurp(pngs[(10 + i) * pngs.size() / 14])));
        const fs::path bitmaps = output / "images/bitmaps";
        // convert does not create folders, and it writes here before write() has had a chance to
        // make them.
        fs::create_directories(bitmaps / "layers");
        for (int i = 0; i < 2; ++i) {
            const fs::path source = pngs[(12 + i) * pngs.size() / 14];
            const fs::path bmp = bitmaps / fmt::format("splash_{}.bmp", i);
            run(fmt::format("convert '{}' -strip -resize 640x400! BMP3:'{}'", source.string(), bmp.string()));
            // convert has already written to this very path; the bytes are read in full, then
            // written back over it so that the file is checked and counted like the others.
            app.write(fmt::format("images/bitmaps/splash_{}.bmp", i), slurp(bmp));
            // The same picks as image_00 and image_01, so the tree holds two pairs of identical
            // files.
            app.copy(fmt::format("images/bitmaps/backup/image_{:02}.png.bak", i), pngs[i * pngs.size() / 14]);
        }
        for (int i = 0; i < 3; ++i) {
            const std::string relative = i == 0 ? "images/bitmaps/cover.psd" : fmt::format("images/bitmaps/layers/map_{}.psd", i);
            const fs::path psd = output / (relative + ".tmp");
            // Three PNGs become the layers of each document: 0, 3, 6 for the cover, then 1, 4, 7
            // and 2, 5, 8. The "PSD:" prefix names the format, which the .tmp ending would not.
            run(fmt::format("convert '{}' '{}' '{}' -strip -resize 1400x1000! '{}'", pngs[i].string(),
                            pngs[3 + i].string(), pngs[6 + i].string(), "PSD:" + psd.string()));
            app.write(relative, slurp(psd));
            // Must go, or the folder would hold a file that the count leaves out.
            fs::remove(psd);
        }
        std::printf("%s: %d files, %ju bytes\n", output.c_str(), app.count(), app.total());
        // Depths 0 to 3 add up as 42 + 48 + 23 + 19 = 132. Adding or dropping a file above means
        // changing this number too, or the program ends with status 1 although the folder is
        // written.
        return app.count() == 132 ? 0 : 1;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "make_bench_app: %s\n", error.what());
        return 1;
    }
}
