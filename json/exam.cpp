/*
 * Exam file entry points: the checksum covers the result's compact text, the file is a pretty
 * ExamFile, and reading parses the text.
 */
#include "json/exam.hpp"

namespace korvel::json {

std::string exam_checksum_text(const ExamResult& result) { return to_compact(result); }

std::string write_exam_file(const ExamResult& result, std::string sha256) {
    return to_pretty(ExamFile{result, std::move(sha256)});
}

Result<ExamFile, JsonError> read_exam_file(std::string_view text) { return read_text<ExamFile>(text); }

}  // namespace korvel::json
