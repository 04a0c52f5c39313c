// The speech servers with the real sherpa-onnx library (npm sherpa-onnx-linux-x64 1.13.8)
// beside them, on model folders of empty files: no model loads, but the library reads the
// servers' records, checks the folders, and fails in its own words.
#include <gtest/gtest.h>

#include "tests/speech_support.h"

namespace {

using namespace speechtest;

// The programs in the build folder stand beside the real library.
bool haveLibrary() {
  const std::string lib = fs::path(DUVRA_TTS_PATH).parent_path().string() + "/libsherpa-onnx-c-api.so";
  if (fs::exists(lib)) return true;
  // ADD_FAILURE records the failure but does not leave the function, so the false result has to
  // reach the caller's ASSERT_TRUE, which ends the test. A missing library therefore fails a test
  // instead of skipping it.
  ADD_FAILURE() << "the speech library is missing: build the speech_runtime target (" << lib << ")";
  return false;
}

std::string libraryFolder() { return fs::path(DUVRA_TTS_PATH).parent_path().string(); }

// The probe is given the kind of record, the library's folder and the model folder, and its output
// is searched for the record as text. A member at the wrong offset would show up as a wrong value
// in one of these parts.
TEST(SpeechLibrary, ReadsTheKokoroRecordMemberForMember) {
  ASSERT_TRUE(haveLibrary());
  base::fs::TempDir dir;
  const std::string d = dir.Path("kokoro");
  makeVoiceModel(d);
  Outcome o = run(SPEECH_CONFIG_PROBE, {"tts", libraryFolder(), d});
  // The probe exits with 0 although the empty model cannot load: the refusal is expected in its
  // output, as the "handle=no thrown=" line.
  ASSERT_EQ(o.code, 0) << o.out;
  // 1.13.8 prints no dict_dir: it no longer uses that folder.
  for (const std::string& part : {
           "kokoro=OfflineTtsKokoroModelConfig(model=\"" + d + "/model.onnx\", voices=\"" + d +
               "/voices.bin\", tokens=\"" + d + "/tokens.txt\", lexicon=\"" + d + "/lexicon-us-en.txt," + d +
               "/lexicon-zh.txt\", data_dir=\"" + d + "/espeak-ng-data\", length_scale=1, lang=\"\")",
           std::string("vits=OfflineTtsVitsModelConfig(model=\"\", lexicon=\"\", tokens=\"\", data_dir=\"\""),
           std::string("num_threads=3, debug=True, provider=\"cpu\")"),
           std::string("rule_fsts=\"\", rule_fars=\"\", max_num_sentences=1, silence_scale=0.2)"),
           "probe: handle=no thrown=Load model from " + d + "/model.onnx failed"}) {
    // Each part is looked for on its own, so their order in the output does not matter, and EXPECT
    // lets one run report all the missing parts.
    EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
  }
}

TEST(SpeechLibrary, ReadsTheQwen3RecordMemberForMember) {
  ASSERT_TRUE(haveLibrary());
  base::fs::TempDir dir;
  const std::string d = dir.Path("qwen3");
  makeRecognizerModel(d);
  Outcome o = run(SPEECH_CONFIG_PROBE, {"asr", libraryFolder(), d});
  ASSERT_EQ(o.code, 0) << o.out;
  for (const std::string& part : {
           // This part stops after feature_dim, so whatever the library prints later in that group
           // is left unchecked.
           std::string("feat_config=FeatureExtractorConfig(sampling_rate=16000, feature_dim=128,"),
           "qwen3_asr=OfflineQwen3ASRModelConfig(conv_frontend=\"" + d + "/conv_frontend.onnx\", encoder=\"" + d +
               "/encoder.int8.onnx\", decoder=\"" + d + "/decoder.int8.onnx\", tokenizer=\"" + d +
               "/tokenizer\", hotwords=\"\", max_total_len=1000, max_new_tokens=77, temperature=1e-06, top_p=0.8, "
               "seed=42)",
           std::string("tokens=\"\", num_threads=4, debug=True, provider=\"cpu\", model_type=\"\""),
           std::string("decoding_method=\"greedy_search\", max_active_paths=4, hotwords_file=\"\", "
                       "hotwords_score=1.5, blank_penalty=0, rule_fsts=\"\", rule_fars=\"\", "
                       "hr=HomophoneReplacerConfig(lexicon=\"\", rule_fsts=\"\"))"),
           "probe: handle=no thrown=Load model from " + d + "/conv_frontend.onnx failed"}) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << "\n" << o.out;
  }
}

// Both servers get a folder with all the expected names but empty files, so the failure comes from
// loading a model and not from a missing file.
TEST(SpeechLibrary, ADamagedModelEndsTheServerWith1NotAnAbort) {
  ASSERT_TRUE(haveLibrary());
  base::fs::TempDir dir;
  struct Case {
    const char* program;
    const char* name;
    const char* file;
  };
  for (const Case& c : {Case{DUVRA_TTS_PATH, "duvra-tts", "model.onnx"},
                        Case{DUVRA_ASR_PATH, "duvra-asr", "conv_frontend.onnx"}}) {
    SCOPED_TRACE(c.name);
    const std::string d = dir.Path(c.name);
    // The program's name selects the folder maker, and it is also the folder's name and the prefix
    // of the server's last line, so the three have to agree.
    if (std::string(c.name) == "duvra-tts") {
      makeVoiceModel(d);
    } else {
      makeRecognizerModel(d);
    }
    // The folder as passed, trailing separator and all.
    Outcome o = run(c.program, {"--model-dir", d + "/", "--port", "8080"});
    // An abort would end the process by a signal and show here as a nonzero number; the exit code
    // alone would not tell the two endings apart as clearly.
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.code, 1);
    // The folder was passed as d plus "/", yet the library's path has a single separator before
    // the file name, while the server's own line below repeats the folder with its slash.
    EXPECT_NE(o.out.find("Load model from " + d + "/" + c.file + " failed"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with(std::string(c.name) + ": cannot load the model in " + d + "/\n")) << o.out;
  }
}

TEST(SpeechLibrary, TheLibraryRefusesIncompleteFoldersItself) {
  ASSERT_TRUE(haveLibrary());
  base::fs::TempDir dir;
  // Not tested by duvra-tts: the library decides.
  const std::string tts = dir.Path("kokoro");
  makeVoiceModel(tts);
  // One file is taken out of an otherwise complete folder, so the refusal can only be about that
  // name.
  fs::remove(tts + "/lexicon-us-en.txt");
  Outcome t = run(DUVRA_TTS_PATH, {"--model-dir", tts, "--port", "8080"});
  EXPECT_EQ(t.code, 1);
  EXPECT_NE(t.out.find("'" + tts + "/lexicon-us-en.txt' does not exist"), std::string::npos) << t.out;
  // ends_with pins the order: the library's reason comes first and the server's line is the last
  // output.
  EXPECT_TRUE(t.out.ends_with("duvra-tts: cannot load the model in " + tts + "\n")) << t.out;

  // duvra-asr tests only vocab.json in the tokenizer folder.
  const std::string asr = dir.Path("qwen3");
  makeRecognizerModel(asr);
  fs::remove(asr + "/tokenizer/merges.txt");
  Outcome a = run(DUVRA_ASR_PATH, {"--model-dir", asr, "--port", "8080"});
  EXPECT_EQ(a.code, 1);
  EXPECT_NE(a.out.find("'" + asr + "/tokenizer/merges.txt' does not exist"), std::string::npos) << a.out;
  EXPECT_TRUE(a.out.ends_with("duvra-asr: cannot load the model in " + asr + "\n")) << a.out;
}

}  // namespace
