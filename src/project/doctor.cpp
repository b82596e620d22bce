/*
 * Runs the preflight checks on a project directory and writes their result as JSON. Problems with
 * the path return at once, while later ones are collected so that one run can report several.
 * Errors go through addError and make the result invalid; warnings and info do not. A run also
 * touches the disk: it creates the output directory and writes a probe file there.
 */
#include "project/doctor.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/json_record.h"
#include "project/paths.h"

namespace project {

DoctorResult Validate(Loader& loader, const std::string& projectPath) {
    DoctorResult r;
    auto abs = absPath(projectPath);
    if (!abs) {
        r.addError("Invalid project path: " + abs.error().message());
        return r;
    }
    if (!core::pathExists(*abs)) {
        r.addError("Project path does not exist: " + *abs);
        return r;
    }
    if (!core::isDirectory(*abs)) {
        r.addError("Project path is not a directory: " + *abs);
        return r;
    }
    (void)loader.Load(*abs);

    const Paths paths(*abs);
    const std::string storyPath = paths.storyJSON();
    const bool storyExists = core::isRegularFile(storyPath);
    if (!storyExists) r.addError("Required file missing: " + storyPath);
    if (!core::isRegularFile(paths.textFountain())) r.warnings.push_back("text.fountain not found (optional)");
    if (const std::string events = paths.eventsLog(); core::isRegularFile(events))
        r.info.push_back("Optional file found: " + events);

    // Trouble with the output directory is only a warning, so the project can still be reported as
    // valid.
    const std::string outDir = paths.runsDir();
    if (auto st = core::makeDirs(outDir); !st) {
        r.warnings.push_back("Cannot create output directory: " + outDir + " (" + st.error().message() + ")");
    } else {
        const std::string probe = outDir + "/.write-test";
        auto f = core::openForWrite(probe, O_WRONLY | O_CREAT | O_TRUNC);
        bool ok = f && ::write(f->get(), "test", 4) == 4;
        // The close stands left of && so that it runs even after a failed write. Its result counts
        // too, because some file systems report a write error only on close.
        if (f) ok = f->close() == 0 && ok;
        if (!ok) r.warnings.push_back("No write permission for directory: " + outDir);
        else ::unlink(probe.c_str());
    }

    if (storyExists) {
        auto bytes = core::readFile(storyPath);
        // Any JSON value passes this step: a file holding [] parses, and is then refused by
        // validateSchemaVersion, which reads the file again and requires an object.
        core::json::Parser parser;
        if (!bytes || !parser.parse(*bytes)) {
            r.addError("story/story.json is not valid JSON");
        } else if (auto st = validateSchemaVersion(storyPath); !st) {
            r.addError(st.error().message());
        } else {
            r.info.push_back("story/story.json is valid JSON");
        }
    }
    return r;
}

namespace {

namespace cj = core::json;

constexpr auto kDoctorResultFields = std::to_array<cj::Field<DoctorResult>>({
    cj::boolean<&DoctorResult::valid>("valid"),
    cj::boolean<&DoctorResult::projectInvalid>("projectInvalid", cj::Omit::WhenEmpty),
    cj::strings<&DoctorResult::errors, cj::EmptyList::Omit>("errors"),
    cj::strings<&DoctorResult::warnings, cj::EmptyList::Omit>("warnings"),
    cj::strings<&DoctorResult::info, cj::EmptyList::Omit>("info"),
});

}  // namespace

void writeDoctorResult(core::JsonWriter& w, const DoctorResult& r) { cj::writeFields(w, kDoctorResultFields, r); }

}  // namespace project
