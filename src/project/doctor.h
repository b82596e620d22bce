// Preflight checks of a project directory (the doctor command).
#pragma once

#include <string>
#include <vector>

#include "core/json_write.h"
#include "project/loader.h"

namespace project {

struct DoctorResult {
    bool valid = true;            // valid
    bool projectInvalid = false;  // projectInvalid (left out when false)
    std::vector<std::string> errors;    // errors (left out when empty)
    std::vector<std::string> warnings;  // warnings (left out when empty)
    std::vector<std::string> info;      // info (left out when empty)

    void addError(std::string e) {
        errors.push_back(std::move(e));
        valid = false;
        projectInvalid = true;
    }
};

// Checks the path, the story file and its schema version, the optional files and
// that the analysis directory can be created and written. Problems with the path
// itself stop the checks; everything inside the directory is collected.
// Stores the absolute path as the loader's root when it is a directory.
DoctorResult Validate(Loader& loader, const std::string& projectPath);

void writeDoctorResult(core::JsonWriter& w, const DoctorResult& r);

}  // namespace project
