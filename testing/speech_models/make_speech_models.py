#!/usr/bin/python3
"""Makes the tiny speech models that the real sherpa-onnx library loads and runs.

    make_speech_models.py [-int64-mask] OUT_DIR [ESPEAK_DATA_DIR]

writes OUT_DIR/kokoro (a Kokoro voice folder) and OUT_DIR/qwen3-asr (a Qwen3-ASR folder),
each laid out as the speech servers and the client's speech kit expect, with models of a
few kilobytes whose weights are fixed so every run writes the same bytes:

- the voice model turns each token into a fixed number of samples of a tone, fewer at a
  higher speed, so the audio grows with the text and shrinks with the speed;
- the recognizer ignores what it hears: its decoder reads only the last token, and its
  table leads from the end of the prompt to the words of TRANSCRIPT and then to the end
  of the text, so any audio gives that one transcript.

Only the shapes, types and metadata the library reads are real; nothing here can speak
or listen. With -int64-mask the recognizer's encoder asks for its feature mask as int64,
which the library loads but 1.13.8 feeds a bool mask to: every recognition then fails in
onnxruntime, for the tests of an engine that fails on the audio.
"""
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13

# What the recognizer always hears.
TRANSCRIPT = "tiny speech model"

# Voice model.
SAMPLE_RATE = 24000
SPEAKERS = 103  # as many as the real multi-lingual voice, so the client's voice choices all exist
MAX_TOKENS = 64
STYLE_DIM = 4
SAMPLES_PER_TOKEN = 240  # 10 ms of audio for each token at speed 1

# Recognizer.
FEATURE_DIM = 128
HIDDEN = 8
MAX_TOTAL_LEN = 1024
KV_HEADS = 1
HEAD_DIM = 4


def save(model, path):
    model.opset_import[0].version = OPSET
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def metadata(model, values):
    for k, v in values.items():
        e = model.metadata_props.add()
        e.key, e.value = k, str(v)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---- Kokoro ----------------------------------------------------------------------------

# The phonemes espeak-ng writes for English, the few the Chinese lexicon uses, and the
# punctuation the library keeps: the token table the voice model reads ids from.
PHONEMES = (
    list(" !\"',-.:;?")
    + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    + list("ɑɐɒæɓβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢ")
    + list("ˈˌːˑʰʲʷ↓↑→↗↘ᵻ")
    + ["1", "2", "3", "4", "5"]
)

ZH_LEXICON = {
    "你好": "n i 2 x a 3 ʊ",
    "你": "n i 3",
    "好": "x a 3 ʊ",
    "世界": "ʂ ɻ 4 t ɕ j e 4",
    "世": "ʂ ɻ 4",
    "界": "t ɕ j e 4",
    "中文": "ʈ ʂ ʊ ŋ 1 w ə n 2",
    "中": "ʈ ʂ ʊ ŋ 1",
    "文": "w ə n 2",
    "语音": "y 3 i n 1",
    "测试": "t s ʰ ɤ 4 ʂ ɻ 4",
}

EN_LEXICON = {
    "hello": "h ə l ˈ o ʊ",
    "world": "w ˈ ɜ ː l d",
    "tiny": "t ˈ a ɪ n i",
    "speech": "s p ˈ i ː t ʃ",
    "model": "m ˈ ɑ d ə l",
}


def kokoro_graph():
    # tokens [1, N] int64, style [1, STYLE_DIM], speed [1] -> audio [floor(N*K/speed)].
    tokens = helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "N"])
    style = helper.make_tensor_value_info("style", TensorProto.FLOAT, [1, STYLE_DIM])
    speed = helper.make_tensor_value_info("speed", TensorProto.FLOAT, [1])
    audio = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["T"])
    step = 2 * np.pi * 440.0 / SAMPLE_RATE
    nodes = [
        helper.make_node("Shape", ["tokens"], ["shape"]),
        helper.make_node("Gather", ["shape", "one_i"], ["n"], axis=0),  # [1]
        helper.make_node("Cast", ["n"], ["n_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["n_f", "per_token"], ["len_1"]),
        helper.make_node("Div", ["len_1", "speed"], ["len_f"]),
        helper.make_node("Floor", ["len_f"], ["len_floor"]),
        helper.make_node("Cast", ["len_floor"], ["len"], to=TensorProto.INT64),
        helper.make_node("ConstantOfShape", ["len"], ["ones"], value=helper.make_tensor("v", TensorProto.FLOAT, [1], [1.0])),
        helper.make_node("CumSum", ["ones", "zero_i"], ["index"]),
        # The voice moves the pitch a little, so the style input is read.
        helper.make_node("ReduceMean", ["style"], ["style_mean"], axes=[0, 1], keepdims=0),
        helper.make_node("Mul", ["style_mean", "style_gain"], ["pitch_shift"]),
        helper.make_node("Add", ["pitch_shift", "step"], ["pitch"]),
        helper.make_node("Mul", ["index", "pitch"], ["phase"]),
        helper.make_node("Sin", ["phase"], ["wave"]),
        helper.make_node("Mul", ["wave", "amplitude"], ["audio"]),
    ]
    inits = [
        const("one_i", np.array([1], dtype=np.int64)),
        const("zero_i", np.array(0, dtype=np.int64)),
        const("per_token", np.array([SAMPLES_PER_TOKEN], dtype=np.float32)),
        const("style_gain", np.array(0.01, dtype=np.float32)),
        const("step", np.array(step, dtype=np.float32)),
        const("amplitude", np.array(0.3, dtype=np.float32)),
    ]
    graph = helper.make_graph(nodes, "tiny-kokoro", [tokens, style, speed], [audio], inits)
    model = helper.make_model(graph, producer_name="tembra-tiny-speech")
    metadata(model, {
        "model_type": "kokoro",
        "language": "multi-lang",
        "sample_rate": SAMPLE_RATE,
        "n_speakers": SPEAKERS,
        "has_espeak": 1,
        "version": 2,
        "voice": "en-us",
        "style_dim": f"{MAX_TOKENS},1,{STYLE_DIM}",
        "speaker_names": ",".join(f"tiny_{i}" for i in range(SPEAKERS)),
    })
    return model


def write_kokoro(out, espeak_data):
    os.makedirs(out, exist_ok=True)
    save(kokoro_graph(), os.path.join(out, "model.onnx"))
    rng = np.random.default_rng(7)
    voices = rng.uniform(-1, 1, size=(SPEAKERS, MAX_TOKENS, 1, STYLE_DIM)).astype("<f4")
    voices.tofile(os.path.join(out, "voices.bin"))
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        # Id 0 is the pad the library puts at each end.
        f.write("$ 0\n")
        for i, p in enumerate(PHONEMES, start=1):
            f.write(f"{p} {i}\n")
    with open(os.path.join(out, "lexicon-us-en.txt"), "w", encoding="utf-8") as f:
        for w, p in EN_LEXICON.items():
            f.write(f"{w} {p}\n")
    with open(os.path.join(out, "lexicon-zh.txt"), "w", encoding="utf-8") as f:
        for w, p in ZH_LEXICON.items():
            f.write(f"{w} {p}\n")
    os.makedirs(os.path.join(out, "dict"), exist_ok=True)
    with open(os.path.join(out, "dict", "jieba.dict.utf8"), "w", encoding="utf-8") as f:
        for w in ZH_LEXICON:
            f.write(f"{w} 100 n\n")
    data = os.path.join(out, "espeak-ng-data")
    shutil.rmtree(data, ignore_errors=True)
    os.makedirs(data)
    # English only: the rest of Debian's 13 MB is other languages.
    for name in ("phontab", "phonindex", "phondata", "intonations", "en_dict"):
        shutil.copy(os.path.join(espeak_data, name), data)
    shutil.copytree(os.path.join(espeak_data, "lang", "gmw"), os.path.join(data, "lang", "gmw"))


# ---- Qwen3-ASR -------------------------------------------------------------------------

# Byte-level pieces as GPT-2's tokenizer writes them: printable bytes as themselves, the
# others moved up past 255.
def byte_pieces():
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    out, n = {}, 0
    for b in range(256):
        if b in keep:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + n)
            n += 1
    return out


SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
            "<asr_text>"]


def asr_vocab():
    pieces = byte_pieces()
    vocab = {pieces[b]: b for b in range(256)}
    space = pieces[ord(" ")]
    words = TRANSCRIPT.split(" ")
    # The prefix the model writes before its text, then the words, each a token of its own.
    said = ["language", space + "English"] + [words[0]] + [space + w for w in words[1:]]
    for w in said:
        vocab.setdefault(w, len(vocab))
    specials = {}
    for s in SPECIALS:
        specials[s] = len(vocab) + len(specials)
    return vocab, specials, said


def write_tokenizer(out, vocab, specials):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n")
    added = {str(i): {"content": s, "lstrip": False, "normalized": False, "rstrip": False, "single_word": False,
                      "special": True} for s, i in specials.items()}
    with open(os.path.join(out, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump({"added_tokens_decoder": added, "eos_token": "<|im_end|>", "pad_token": "<|endoftext|>",
                   "model_max_length": MAX_TOTAL_LEN, "tokenizer_class": "Qwen2Tokenizer"}, f, ensure_ascii=False)


def frontend_graph():
    # Features [B, T, 128] -> [B, T, HIDDEN]: a fixed projection.
    x = helper.make_tensor_value_info("input_features", TensorProto.FLOAT, ["B", "T", FEATURE_DIM])
    y = helper.make_tensor_value_info("conv_output", TensorProto.FLOAT, ["B", "T", HIDDEN])
    w = np.random.default_rng(11).uniform(-0.05, 0.05, size=(FEATURE_DIM, HIDDEN)).astype(np.float32)
    graph = helper.make_graph([helper.make_node("MatMul", ["input_features", "w"], ["conv_output"])],
                              "tiny-conv-frontend", [x], [y], [const("w", w)])
    return helper.make_model(graph, producer_name="tembra-tiny-speech")


def encoder_graph(mask_type):
    x = helper.make_tensor_value_info("conv_output", TensorProto.FLOAT, ["B", "T", HIDDEN])
    mask = helper.make_tensor_value_info("feature_attention_mask", mask_type, ["B", "T"])
    y = helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, ["B", "A", HIDDEN])
    nodes = [
        helper.make_node("Cast", ["feature_attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mask_f", "minus_one"], ["mask_3"]),
        helper.make_node("Mul", ["conv_output", "mask_3"], ["audio_features"]),
    ]
    graph = helper.make_graph(nodes, "tiny-encoder", [x, mask], [y], [const("minus_one", np.array([-1], np.int64))])
    model = helper.make_model(graph, producer_name="tembra-tiny-speech")
    metadata(model, {"hidden_size": HIDDEN})
    return model


def decoder_graph(vocab_size, next_token):
    ids = helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["B", "L"])
    feats = helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, ["B", "A", HIDDEN])
    att = helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["B", "S"])
    pos = helper.make_tensor_value_info("cache_position", TensorProto.INT64, ["L"])
    kv = ["B", MAX_TOTAL_LEN, KV_HEADS, HEAD_DIM]
    pk = helper.make_tensor_value_info("past_key_0", TensorProto.FLOAT, kv)
    pv = helper.make_tensor_value_info("past_value_0", TensorProto.FLOAT, kv)
    logits = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["B", "L", vocab_size])
    nk = helper.make_tensor_value_info("present_key_0", TensorProto.FLOAT, kv)
    nv = helper.make_tensor_value_info("present_value_0", TensorProto.FLOAT, kv)
    nodes = [
        helper.make_node("Gather", ["next_token", "input_ids"], ["next"], axis=0),  # [B, L]
        helper.make_node("OneHot", ["next", "depth", "off_on"], ["logits"], axis=-1),
        helper.make_node("Identity", ["past_key_0"], ["present_key_0"]),
        helper.make_node("Identity", ["past_value_0"], ["present_value_0"]),
    ]
    inits = [
        const("next_token", np.asarray(next_token, dtype=np.int64)),
        const("depth", np.array([vocab_size], dtype=np.int64)),
        const("off_on", np.array([0.0, 20.0], dtype=np.float32)),
    ]
    graph = helper.make_graph(nodes, "tiny-decoder", [ids, feats, att, pos, pk, pv], [logits, nk, nv], inits)
    model = helper.make_model(graph, producer_name="tembra-tiny-speech")
    metadata(model, {"vocab_size": vocab_size, "num_layers": 1, "max_total_len": MAX_TOTAL_LEN,
                     "num_key_value_heads": KV_HEADS, "head_dim": HEAD_DIM})
    return model


def write_qwen3(out, mask_type):
    os.makedirs(out, exist_ok=True)
    vocab, specials, said = asr_vocab()
    write_tokenizer(os.path.join(out, "tokenizer"), vocab, specials)
    size = len(vocab) + len(specials)
    end = specials["<|im_end|>"]
    # Every token leads to the end of the text, but the last one of the prompt (the line
    # end after "assistant") starts the fixed answer.
    nxt = [end] * size
    chain = [vocab[said[0]], vocab[said[1]], specials["<asr_text>"]] + [vocab[w] for w in said[2:]] + [end]
    nxt[vocab[byte_pieces()[ord("\n")]]] = chain[0]
    for a, b in zip(chain, chain[1:]):
        nxt[a] = b
    save(frontend_graph(), os.path.join(out, "conv_frontend.onnx"))
    save(encoder_graph(mask_type), os.path.join(out, "encoder.int8.onnx"))
    save(decoder_graph(size, nxt), os.path.join(out, "decoder.int8.onnx"))


def main():
    args = sys.argv[1:]
    mask_type = TensorProto.BOOL
    if args[:1] == ["-int64-mask"]:
        mask_type = TensorProto.INT64
        args = args[1:]
    if len(args) not in (1, 2):
        sys.stderr.write("usage: make_speech_models.py [-int64-mask] OUT_DIR [ESPEAK_DATA_DIR]\n")
        return 2
    out = args[0]
    espeak = args[1] if len(args) == 2 else "/usr/lib/x86_64-linux-gnu/espeak-ng-data"
    write_kokoro(os.path.join(out, "kokoro"), espeak)
    write_qwen3(os.path.join(out, "qwen3-asr"), mask_type)
    return 0


if __name__ == "__main__":
    sys.exit(main())
