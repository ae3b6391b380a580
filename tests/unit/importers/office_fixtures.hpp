// Office files made at test time by independent writers: Debian's python3-docx, python3-openpyxl
// and python3-xlsxwriter, and LibreOffice headless. Each call works in its own folder (and
// LibreOffice in its own profile), so tests run in parallel. Throws std::runtime_error when a
// writer fails, with its output.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace qv::testing {

// Runs the Python script with `out` bound to the output path and returns the file it wrote.
inline std::string pythonMade(const std::string& script) {
    TempDir dir;
    const std::string out = dir.file("out.bin");
    const std::string py = dir.write("make.py", "import sys\nout = sys.argv[1]\n" + script + "\n");
    const std::string log = dir.file("log.txt");
    const std::string cmd = "/usr/bin/python3 '" + py + "' '" + out + "' > '" + log + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("python writer failed: " + readFile(log));
    return readFile(out);
}

// Converts the input file (name with extension, content) with soffice to `target`
// ("docx", "xlsx", …) and returns the converted bytes. extraFilter is appended to the target
// (for example ":\"Calc MS Excel 2007 XML\"") and infilter selects the import filter.
inline std::string libreOfficeMade(const std::string& inputName, const std::string& content, const std::string& target,
                                   const std::string& infilter = "") {
    TempDir dir;
    const std::string in = dir.write(inputName, content);
    const std::string log = dir.file("log.txt");
    auto command = [&](const std::string& profile) {
        std::string cmd = "soffice -env:UserInstallation=file://" + dir.file(profile) + " --headless --norestore";
        if (!infilter.empty()) cmd += " '--infilter=" + infilter + "'";
        return cmd + " --convert-to " + target + " --outdir '" + dir.file("out") + "' '" + in + "' > '" + log +
               "' 2>&1";
    };
    // soffice now and then aborts while it sets up a new profile on a busy machine; a second
    // start on a profile of its own tells that apart from a conversion that fails.
    if (std::system(command("profile").c_str()) != 0 && std::system(command("profile2").c_str()) != 0)
        throw std::runtime_error("soffice failed: " + readFile(log));
    const std::string stem = inputName.substr(0, inputName.rfind('.'));
    const std::string ext = target.substr(0, target.find(':'));
    return readFile(dir.file("out") + "/" + stem + "." + ext);
}

// A ZIP of the given entries written by Python's zipfile (for the broken cases).
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script = "import zipfile\nz = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n";
    for (const auto& [name, content] : entries) {
        std::string hex;
        static const char* k = "0123456789abcdef";
        for (unsigned char c : content) {
            hex += k[c >> 4];
            hex += k[c & 15];
        }
        script += "z.writestr('" + name + "', bytes.fromhex('" + hex + "'))\n";
    }
    script += "z.close()\n";
    return pythonMade(script);
}

}  // namespace qv::testing
