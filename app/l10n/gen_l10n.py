#!/usr/bin/env python3
"""Generates the AppLocalizations catalogue (C++) from the per-locale JSON message files.

app_en.json is the template: it lists every key in order and carries the metadata ("@key": placeholders with
their types, the kind of a plural text's one form, value-order and alias notes). The other files map the same
keys to their texts. Messages use ICU message syntax restricted to what the catalogue needs:

  text       literal characters; apostrophes are plain text (no ICU quoting)
  {name}     a value, inserted as passed (text) or as plain decimal digits (int)
  {name, plural, =1{...} one{...} other{...}}
             forms chosen by an int value: "=N" matches that count only, a keyword matches the count's CLDR
             plural category in the catalogue's locale

The generator checks every message against the metadata and fails the build on the first inconsistency.
"""

import argparse
import itertools
import json
import os
import re
import sys
from collections import OrderedDict

LOCALES = ["en", "de", "fr", "zh", "zh_TW"]
CLASS_NAMES = {"en": "AppLocalizationsEn", "de": "AppLocalizationsDe", "fr": "AppLocalizationsFr",
               "zh": "AppLocalizationsZh", "zh_TW": "AppLocalizationsZhTw"}
BASE_OF = {"zh_TW": "zh"}
VALUE_TYPES = {"int": "qint64", "String": "const QString&"}
ONE_FORM_KINDS = {"spellsOne": "=1", "insertsCount": "one"}
# Languages whose plural texts carry a one form; the Chinese catalogues have only "other".
LOCALES_WITH_ONE = {"en", "de", "fr"}
KEYWORDS = ["zero", "one", "two", "few", "many", "other"]
IDENTIFIER = re.compile(r"^[a-z][A-Za-z0-9]*$")


class CatalogueError(Exception):
    pass


# ---- message syntax -----------------------------------------------------------------------------------------

class Text:
    def __init__(self, text):
        self.text = text


class Arg:
    def __init__(self, name):
        self.name = name


class Plural:
    def __init__(self, name, options):
        self.name = name
        self.options = options  # list of (selector, nodes)


def parse_message(source, where):
    pos = 0

    def fail(msg):
        raise CatalogueError("%s: %s at offset %d in %r" % (where, msg, pos, source))

    def parse_nodes(nested):
        nonlocal pos
        nodes = []
        buf = []
        while pos < len(source):
            ch = source[pos]
            if ch == "{":
                if buf:
                    nodes.append(Text("".join(buf)))
                    buf = []
                nodes.append(parse_argument())
            elif ch == "}":
                if not nested:
                    fail("unmatched '}'")
                break
            else:
                buf.append(ch)
                pos += 1
        if buf:
            nodes.append(Text("".join(buf)))
        return nodes

    def parse_argument():
        nonlocal pos
        end = pos + 1
        while end < len(source) and source[end] not in ",}":
            end += 1
        if end >= len(source):
            fail("unterminated argument")
        name = source[pos + 1:end].strip()
        if not IDENTIFIER.match(name):
            fail("bad argument name %r" % name)
        if source[end] == "}":
            pos = end + 1
            return Arg(name)
        m = re.compile(r",\s*plural\s*,").match(source, end)
        if not m:
            fail("only plain and plural arguments are supported")
        pos = m.end()
        options = []
        while True:
            while pos < len(source) and source[pos].isspace():
                pos += 1
            if pos >= len(source):
                fail("unterminated plural")
            if source[pos] == "}":
                pos += 1
                break
            sm = re.compile(r"(=\d+|[a-z]+)\s*\{").match(source, pos)
            if not sm:
                fail("bad plural selector")
            selector = sm.group(1)
            if not selector.startswith("=") and selector not in KEYWORDS:
                fail("unknown plural keyword %r" % selector)
            if any(s == selector for s, _ in options):
                fail("duplicate plural selector %r" % selector)
            pos = sm.end()
            body = parse_nodes(True)
            if pos >= len(source) or source[pos] != "}":
                fail("unterminated plural form")
            pos += 1
            options.append((selector, body))
        if not any(s == "other" for s, _ in options):
            fail("plural without an 'other' form")
        return Plural(name, options)

    nodes = parse_nodes(False)
    if pos != len(source):
        fail("trailing text")
    return nodes


def plurals_of(nodes):
    found = []
    for node in nodes:
        if isinstance(node, Plural):
            found.append(node)
            for _, body in node.options:
                found.extend(plurals_of(body))
    return found


def realizations(nodes):
    """Every way the message can come out: a list of (chosen selectors, argument names in order)."""
    results = [([], [])]
    for node in nodes:
        if isinstance(node, Text):
            continue
        if isinstance(node, Arg):
            results = [(sel, args + [node.name]) for sel, args in results]
            continue
        expanded = []
        for selector, body in node.options:
            for inner_sel, inner_args in realizations(body):
                expanded.append(([(node.name, selector)] + inner_sel, inner_args))
        results = [(sel + esel, args + eargs) for (sel, args), (esel, eargs) in itertools.product(results, expanded)]
    return results


# ---- loading and checking -----------------------------------------------------------------------------------

class Key:
    def __init__(self, name, meta):
        self.name = name
        self.description = meta.get("description")
        placeholders = meta.get("placeholders", OrderedDict())
        self.values = [(n, p.get("type")) for n, p in placeholders.items()]
        self.one_form = meta.get("oneForm")
        self.keep_order = bool(meta.get("keepValueOrder", False))
        self.aliases = list(meta.get("aliases", []))
        self.messages = OrderedDict()  # locale -> source text
        self.parsed = OrderedDict()  # locale -> nodes


def load(l10n_dir):
    docs = {}
    for locale in LOCALES:
        path = os.path.join(l10n_dir, "app_%s.json" % locale)
        with open(path, encoding="utf-8") as f:
            doc = json.load(f, object_pairs_hook=OrderedDict)
        if doc.get("@@locale") != locale:
            raise CatalogueError("%s: @@locale must be %r" % (path, locale))
        docs[locale] = doc

    template = docs["en"]
    keys = OrderedDict()
    for name, value in template.items():
        if name.startswith("@"):
            continue
        if not IDENTIFIER.match(name):
            raise CatalogueError("key %r is not lowerCamelCase" % name)
        keys[name] = Key(name, template.get("@" + name, {}))
    for name in template:
        if name.startswith("@") and not name.startswith("@@") and name[1:] not in keys:
            raise CatalogueError("metadata %r has no key" % name)

    for locale, doc in docs.items():
        names = [n for n in doc if not n.startswith("@")]
        if locale != "en" and any(n.startswith("@") and n != "@@locale" for n in doc):
            raise CatalogueError("app_%s.json: metadata belongs in app_en.json only" % locale)
        missing = [n for n in keys if n not in doc]
        extra = [n for n in names if n not in keys]
        if missing or extra:
            raise CatalogueError("app_%s.json: missing %s, unknown %s" % (locale, missing, extra))
        for name in keys:
            text = doc[name]
            if not isinstance(text, str) or not text:
                raise CatalogueError("app_%s.json: %s must be a non-empty string" % (locale, name))
            keys[name].messages[locale] = text
            keys[name].parsed[locale] = parse_message(text, "app_%s.json: %s" % (locale, name))

    members = set(keys)
    for key in keys.values():
        check_key(key)
        for alias in key.aliases:
            if alias in members or not IDENTIFIER.match(alias):
                raise CatalogueError("%s: alias %r clashes or is not an identifier" % (key.name, alias))
            members.add(alias)
    return keys


def check_key(key):
    declared = [n for n, _ in key.values]
    types = dict(key.values)
    for name, type_ in key.values:
        if type_ not in VALUE_TYPES:
            raise CatalogueError("%s: value %s has unsupported type %r" % (key.name, name, type_))
        if not IDENTIFIER.match(name):
            raise CatalogueError("%s: value name %r is not an identifier" % (key.name, name))
    if len(set(declared)) != len(declared):
        raise CatalogueError("%s: duplicate value names" % key.name)

    plural_keys = set()
    for locale, nodes in key.parsed.items():
        where = "app_%s.json: %s" % (locale, key.name)
        plurals = plurals_of(nodes)
        for plural in plurals:
            plural_keys.add(plural.name)
            if types.get(plural.name) != "int":
                raise CatalogueError("%s: plural selector %s must be an int value" % (where, plural.name))
            selectors = [s for s, _ in plural.options]
            if locale in LOCALES_WITH_ONE:
                if key.one_form not in ONE_FORM_KINDS:
                    raise CatalogueError("%s: plural text needs oneForm spellsOne or insertsCount" % where)
                expected = [ONE_FORM_KINDS[key.one_form], "other"]
            else:
                expected = ["other"]
            if sorted(selectors) != sorted(expected):
                raise CatalogueError("%s: plural forms %s, expected %s" % (where, selectors, expected))
        if not plurals and key.one_form is not None:
            raise CatalogueError("%s: oneForm given for a text without plural forms" % where)

        for chosen, args in realizations(nodes):
            spelled = {name for name, sel in chosen if sel == "=1" and key.one_form == "spellsOne"}
            if len(set(args)) != len(args):
                raise CatalogueError("%s: a value is inserted twice in one form %s" % (where, chosen))
            unknown = [a for a in args if a not in declared]
            absent = [d for d in declared if d not in args and d not in spelled]
            if unknown or absent:
                raise CatalogueError("%s: form %s has unknown values %s and lacks %s" % (where, chosen, unknown, absent))
            if key.keep_order and [d for d in declared if d in args] != args:
                raise CatalogueError("%s: values must keep the order %s" % (where, declared))
    if plural_keys and key.one_form is None:
        raise CatalogueError("%s: plural text needs oneForm metadata" % key.name)


# ---- C++ emission -------------------------------------------------------------------------------------------

def cpp_string(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code <= 0xFFFF:
            out.append("\\u%04X" % code)
        else:
            out.append("\\U%08X" % code)
    return '"' + "".join(out) + '"'


def literal(text):
    return "QStringLiteral(%s)" % cpp_string(text)


def comment_text(text):
    return text.replace("\n", "\\n")


def signature(key):
    return ", ".join("%s %s" % (VALUE_TYPES[t], n) for n, t in key.values)


def expression(nodes, types, indent):
    parts = []
    for node in nodes:
        if isinstance(node, Text):
            parts.append(literal(node.text))
        elif isinstance(node, Arg):
            parts.append("QString::number(%s)" % node.name if types[node.name] == "int" else node.name)
        else:
            parts.append(plural_expression(node, types, indent))
    if not parts:
        return "QString()"
    if len(parts) == 1 and parts[0] in types:
        return "QString(%s)" % parts[0]
    return " + ".join(parts)


def plural_expression(node, types, indent):
    pad = " " * indent
    lines = ["[&]() -> QString {"]
    exact = [(s, body) for s, body in node.options if s.startswith("=")]
    keywords = [(s, body) for s, body in node.options if not s.startswith("=") and s != "other"]
    other = next(body for s, body in node.options if s == "other")
    for selector, body in exact:
        lines.append("%s    if (%s == %s) return %s;" % (pad, node.name, selector[1:], expression(body, types, indent + 4)))
    if keywords:
        lines.append("%s    switch (l10n::pluralCategory(localeName(), %s)) {" % (pad, node.name))
        for selector, body in keywords:
            lines.append("%s    case l10n::PluralCategory::%s:" % (pad, selector))
            lines.append("%s        return %s;" % (pad, expression(body, types, indent + 8)))
        lines.append("%s    default:" % pad)
        lines.append("%s        break;" % pad)
        lines.append("%s    }" % pad)
    lines.append("%s    return %s;" % (pad, expression(other, types, indent + 4)))
    lines.append("%s}()" % pad)
    return "\n".join(lines)


HEADER_NOTE = "// Generated by app/l10n/gen_l10n.py from app/l10n/app_*.json; edit those instead.\n"


def emit_base_header(keys):
    out = [HEADER_NOTE, "#pragma once\n\n",
           "#include <QList>\n#include <QString>\n#include <QtGlobal>\n\n#include <memory>\n\n",
           '#include "app_locale.h"\n\n',
           "// The texts the application shows, in one of the five supported locales. Fixed texts are read with a\n"
           "// member call without arguments; texts with values take them in the order their placeholders are\n"
           "// declared in app_en.json.\n"
           "// Counts are inserted as plain decimal digits; every other value comes formatted by the caller.\n",
           "class AppLocalizations {\n",
           "public:\n",
           "    explicit AppLocalizations(QString localeName);\n",
           "    virtual ~AppLocalizations();\n",
           "    AppLocalizations(const AppLocalizations&) = delete;\n",
           "    AppLocalizations& operator=(const AppLocalizations&) = delete;\n\n",
           "    // The canonical locale name: \"de\", \"en\", \"fr\", \"zh\" or \"zh_TW\".\n",
           "    const QString& localeName() const { return _localeName; }\n\n",
           "    // The catalogue of the current locale. Asking before a locale was set is a fault of the caller and\n",
           "    // throws std::logic_error. The reference stays valid for the life of the process.\n",
           "    static const AppLocalizations& of();\n",
           "    // Makes the catalogue of the locale current; throws UnsupportedLocaleError for other languages.\n",
           "    static void setCurrentLocale(const AppLocale& locale);\n",
           "    static void setCurrentLocale(const QString& localeTag);\n",
           "    // True when the language is one of de, en, fr and zh (the country is not looked at).\n",
           "    static bool isSupported(const AppLocale& locale);\n",
           "    // de, en, fr, zh and zh_TW, in this order.\n",
           "    static const QList<AppLocale>& supportedLocales();\n\n"]
    for key in keys.values():
        out.append("    // %s\n" % comment_text(key.messages["en"]))
        out.append("    virtual QString %s(%s) const = 0;\n" % (key.name, signature(key)))
    aliases = [(alias, key) for key in keys.values() for alias in key.aliases]
    if aliases:
        out.append("\n    // Earlier names of keys, kept so that callers written against them still build.\n")
        for alias, key in aliases:
            params = signature(key)
            forward = ", ".join(n for n, _ in key.values)
            out.append("    QString %s(%s) const { return %s(%s); }\n" % (alias, params, key.name, forward))
    out.append("\nprivate:\n    QString _localeName;\n};\n\n")
    out.append("// Creates the catalogue for a locale: zh with country TW gives Traditional Chinese, otherwise the\n"
               "// language alone decides. Throws UnsupportedLocaleError for any other language.\n"
               "std::unique_ptr<AppLocalizations> lookupAppLocalizations(const AppLocale& locale);\n")
    return "".join(out)


def own_keys(keys, locale):
    base = BASE_OF.get(locale)
    if base is None:
        return list(keys.values())
    return [k for k in keys.values() if k.messages[locale] != k.messages[base]]


def emit_languages_header(keys):
    out = [HEADER_NOTE, "#pragma once\n\n", '#include "app_localizations.h"\n']
    for locale in LOCALES:
        cls = CLASS_NAMES[locale]
        base = CLASS_NAMES[BASE_OF[locale]] if locale in BASE_OF else "AppLocalizations"
        final = "" if locale in BASE_OF.values() else " final"
        out.append("\nclass %s%s : public %s {\npublic:\n" % (cls, final, base))
        out.append("    explicit %s(QString localeName = QStringLiteral(%s));\n\n" % (cls, cpp_string(locale)))
        for key in own_keys(keys, locale):
            out.append("    QString %s(%s) const override;\n" % (key.name, signature(key)))
        out.append("};\n")
    return "".join(out)


def emit_locale_source(keys, locale):
    cls = CLASS_NAMES[locale]
    base = CLASS_NAMES[BASE_OF[locale]] if locale in BASE_OF else "AppLocalizations"
    out = [HEADER_NOTE, '#include "app_localizations_languages.h"\n\n#include "plural_rules.h"\n\n',
           "%s::%s(QString localeName) : %s(std::move(localeName)) {}\n" % (cls, cls, base)]
    for key in own_keys(keys, locale):
        types = dict(key.values)
        body = expression(key.parsed[locale], types, 4)
        out.append("\nQString %s::%s(%s) const {\n    return %s;\n}\n" % (cls, key.name, signature(key), body))
    return "".join(out)


def emit_reflection_header():
    return HEADER_NOTE + """#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <vector>

#include "app_localizations.h"

// Every key of the catalogue as data, so that tests can walk all keys and locales.
namespace l10n_reflection {

enum class ValueType { integer, text };
enum class OneForm { none, spellsOne, insertsCount };

struct Value {
    QString name;
    ValueType type;
};

struct PluralPart {
    QString selector;
    QStringList forms;  // "=1", "one", "other", ...
};

struct LocaleForms {
    QString locale;
    std::vector<PluralPart> parts;
};

struct Entry {
    QString key;
    std::vector<Value> values;
    OneForm oneForm;
    bool keepValueOrder;
    bool overriddenInZhTw;
    std::vector<LocaleForms> plurals;
    // Calls the member with the values in order: integers as qlonglong, texts as QString.
    QString (*call)(const AppLocalizations&, const QVariantList&);
};

const std::vector<Entry>& entries();
QStringList aliases();

// The concrete class of a locale name ("en", "de", "fr", "zh", "zh_TW"), created directly.
std::unique_ptr<AppLocalizations> create(const QString& localeName);

}  // namespace l10n_reflection
"""


def emit_reflection_source(keys):
    out = [HEADER_NOTE, '#include "l10n_reflection.h"\n\n#include "app_localizations_languages.h"\n\n',
           "namespace l10n_reflection {\n\nnamespace {\n\n"]
    zh_tw_own = {k.name for k in own_keys(keys, "zh_TW")}
    for key in keys.values():
        args = []
        for i, (name, type_) in enumerate(key.values):
            args.append("values.at(%d).toLongLong()" % i if type_ == "int" else "values.at(%d).toString()" % i)
        unused = "" if key.values else "/*values*/"
        out.append("QString call_%s(const AppLocalizations& l, const QVariantList& %s) { return l.%s(%s); }\n"
                   % (key.name, unused or "values", key.name, ", ".join(args)))
    out.append("\n}  // namespace\n\nconst std::vector<Entry>& entries() {\n    static const std::vector<Entry> table = {\n")
    for key in keys.values():
        values = ", ".join("{%s, ValueType::%s}" % (literal(n), "integer" if t == "int" else "text")
                           for n, t in key.values)
        one_form = {None: "none", "spellsOne": "spellsOne", "insertsCount": "insertsCount"}[key.one_form]
        plurals = []
        for locale in LOCALES:
            parts = ", ".join("{%s, {%s}}" % (literal(p.name), ", ".join(literal(s) for s, _ in p.options))
                              for p in plurals_of(key.parsed[locale]))
            if parts:
                plurals.append("{%s, {%s}}" % (literal(locale), parts))
        out.append("        {%s, {%s}, OneForm::%s, %s, %s, {%s}, &call_%s},\n" % (
            literal(key.name), values, one_form, "true" if key.keep_order else "false",
            "true" if key.name in zh_tw_own else "false", ", ".join(plurals), key.name))
    out.append("    };\n    return table;\n}\n\nQStringList aliases() {\n    return {")
    out.append(", ".join(literal(a) for k in keys.values() for a in k.aliases))
    out.append("};\n}\n\nstd::unique_ptr<AppLocalizations> create(const QString& localeName) {\n")
    for locale in LOCALES:
        out.append("    if (localeName == QLatin1String(%s)) return std::make_unique<%s>();\n"
                   % (cpp_string(locale), CLASS_NAMES[locale]))
    out.append("    return nullptr;\n}\n\n}  // namespace l10n_reflection\n")
    return "".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", required=True, help="folder holding app_<locale>.json")
    parser.add_argument("--output", required=True, help="folder for the generated sources")
    args = parser.parse_args()
    try:
        keys = load(args.input)
    except CatalogueError as error:
        print("gen_l10n: %s" % error, file=sys.stderr)
        return 1
    os.makedirs(args.output, exist_ok=True)
    files = {"app_localizations.h": emit_base_header(keys),
             "app_localizations_languages.h": emit_languages_header(keys),
             "l10n_reflection.h": emit_reflection_header(),
             "l10n_reflection.cpp": emit_reflection_source(keys)}
    for locale in LOCALES:
        files["app_localizations_%s.cpp" % locale] = emit_locale_source(keys, locale)
    for name, text in files.items():
        write_if_changed(os.path.join(args.output, name), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
