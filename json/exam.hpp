#pragma once
// The saved exam result: one JSON file in the data folder's "Exams" folder.
//
//     {"version":"0.2.0","verdict":"考试通过","scenario_text":"...","seed":7,"difficulty":2,"end":600.0,
//      "score":{"done":...,"checks":[...],"score":[...],"total":71.5},"recording":{...},
//      "sha256":"<64 hex digits>"}
//
// "verdict" says whether the exam passed (results of 0.1.0 have none). "scenario_text" (the
// scenario file's whole text) is there for a scenario read from a file; a
// built-in scenario is named by the recording's "scenario". "sha256" is the SHA-256 of the
// compact form of everything else, in this order: a result edited by hand no longer matches.

#include <string>
#include <string_view>

#include "core/training/training.hpp"
#include "json/queries.hpp"
#include "json/recording.hpp"

namespace korvel::json {

template <>
struct RecordTraits<ExamResult> {
    static constexpr std::string_view expecting = "struct ExamResult";
    static constexpr std::array members{
        member<&ExamResult::version>("version", Rule::required),
        sparse<&ExamResult::verdict>("verdict"),
        sparse<&ExamResult::scenario_text>("scenario_text"),
        member<&ExamResult::seed>("seed", Rule::required),
        member<&ExamResult::difficulty>("difficulty", Rule::required),
        member<&ExamResult::end>("end", Rule::required),
        member<&ExamResult::score>("score", Rule::required),
        member<&ExamResult::recording>("recording", Rule::required),
    };
};

// A result with its checksum, as the file holds it.
struct ExamFile {
    ExamResult result;
    std::string sha256;  // 64 lower-case hex digits
};

template <>
struct RecordTraits<ExamFile> {
    static constexpr std::string_view expecting = "struct ExamFile";
    static constexpr std::array members = joined(
        std::array{
            member<ExamFile, [](auto& f) -> auto& { return f.result.version; }>("version", Rule::required),
            sparse<ExamFile, [](auto& f) -> auto& { return f.result.verdict; }>("verdict"),
            sparse<ExamFile, [](auto& f) -> auto& { return f.result.scenario_text; }>("scenario_text"),
            member<ExamFile, [](auto& f) -> auto& { return f.result.seed; }>("seed", Rule::required),
            member<ExamFile, [](auto& f) -> auto& { return f.result.difficulty; }>("difficulty",
                                                                                   Rule::required),
            member<ExamFile, [](auto& f) -> auto& { return f.result.end; }>("end", Rule::required),
            member<ExamFile, [](auto& f) -> auto& { return f.result.score; }>("score", Rule::required),
            member<ExamFile, [](auto& f) -> auto& { return f.result.recording; }>("recording",
                                                                                  Rule::required),
        },
        std::array{member<&ExamFile::sha256>("sha256", Rule::required)});
};

// What the checksum covers: the result's compact form.
std::string exam_checksum_text(const ExamResult& result);
// The file's text (pretty) with the given checksum.
std::string write_exam_file(const ExamResult& result, std::string sha256);
// A result file's whole text; errors end with their line and column.
Result<ExamFile, JsonError> read_exam_file(std::string_view text);

}  // namespace korvel::json
