#include "ToolCli.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

namespace Kest_Tools
{

namespace
{

// Usage first, then what the tool does, then the options by group.
class CToolFormatter : public CLI::Formatter
{
public:
    std::string make_help(const CLI::App* lpApp, std::string name, CLI::AppFormatMode eMode) const override
    {
        std::stringstream out;
        out << make_usage(lpApp, name);
        const std::string description = lpApp->get_description();
        if (!description.empty())
        {
            out << description << "\n";
        }
        out << make_positionals(lpApp);
        out << _MakeGroups(lpApp, eMode);
        out << '\n' << make_footer(lpApp);
        return out.str();
    }

    // The value's name only; the description carries the rest.
    std::string make_option_opts(const CLI::Option* lpOption) const override
    {
        // A flag takes no value, so its type size is 0 and nothing follows its name.
        if (lpOption->get_type_size() == 0 || lpOption->get_type_name().empty())
        {
            return "";
        }
        return " " + lpOption->get_type_name();
    }

    // Groups follow one another with one blank line (make_group starts
    // each with one; CLI11's own make_groups adds another).
    std::string _MakeGroups(const CLI::App* lpApp, CLI::AppFormatMode eMode) const
    {
        std::string text;
        for (const std::string& group : lpApp->get_groups())
        {
            // Positionals are left out here because make_positionals has printed them already; in
            // Sub mode the help option is dropped too.
            const std::vector<const CLI::Option*> options = lpApp->get_options([&](const CLI::Option* lpOption) {
                return lpOption->get_group() == group && lpOption->nonpositional() &&
                       (eMode != CLI::AppFormatMode::Sub || lpOption != lpApp->get_help_ptr());
            });
            // An option with an empty group name is hidden in CLI11, and a group left without
            // options would print a bare heading.
            if (!group.empty() && !options.empty())
            {
                text += make_group(group, false, options);
            }
        }
        return text;
    }

    std::string make_option_desc(const CLI::Option* lpOption) const override
    {
        std::string text = lpOption->get_description();
        if (!lpOption->get_default_str().empty())
        {
            _AppendNote(text, " ", "(default " + lpOption->get_default_str() + ")");
        }
        for (const CLI::Option* lpOther : lpOption->get_needs())
        {
            _AppendNote(text, "; ", "needs " + lpOther->get_name());
        }
        // Excluded options are joined first and added as one note, so the list reads "not with
        // --a, --b", while each needed option gets a note of its own.
        std::string excluded;
        for (const CLI::Option* lpOther : lpOption->get_excludes())
        {
            excluded += (excluded.empty() ? "" : ", ") + lpOther->get_name();
        }
        if (!excluded.empty())
        {
            _AppendNote(text, "; ", "not with " + excluded);
        }
        return text;
    }

private:
    // Keeps every help line within 80 columns: the descriptions start at 30.
    static void _AppendNote(std::string& refText, const std::string& refSeparator, const std::string& refNote)
    {
        const std::size_t newline = refText.rfind('\n');
        // Only the last line counts, since the text may already hold breaks. With 40 characters
        // there, a one-character separator and a 14-character note make 55, over 50, so the note
        // starts a new line and the separator is dropped.
        const std::size_t lineLength = newline == std::string::npos ? refText.size() : refText.size() - newline - 1;
        if (refText.empty())
        {
            refText = refNote;
        }
        else if (lineLength + refSeparator.size() + refNote.size() > 50)
        {
            refText += "\n" + refNote;
        }
        else
        {
            refText += refSeparator + refNote;
        }
    }
};

std::string Quoted(const std::string& refText)
{
    return "'" + refText + "'";
}

bool AllDigits(const std::string& refText)
{
    if (refText.empty())
    {
        return false;
    }
    for (const char c : refText)
    {
        if (!std::isdigit(static_cast<unsigned char>(c)))
        {
            return false;
        }
    }
    return true;
}

// The name WholeNumber gives its checks, by which ParseToolArgs finds them.
const char kWholeNumberCheck[] = "whole number";

// Option::check() hands a check a copy of the text, and CLI11 converts the
// text as given with base 0: "010" passed the check as ten, then became 8.
// The whole-number checks are let to write their decimal form back, so the
// conversion sees "10". Called by ParseToolArgs only: OptionNotFound, CLI11's
// way of saying an option has no more checks, goes no further.
void LetWholeNumbersRewrite(CLI::App& refApp)
{
    for (CLI::Option* lpOption : refApp.get_options())
    {
        for (int index = 0;; ++index)
        {
            CLI::Validator* lpCheck = nullptr;
            try
            {
                lpCheck = lpOption->get_validator(index);
            }
            catch (const CLI::OptionNotFound&)
            {
                break;
            }
            if (lpCheck->get_name() == kWholeNumberCheck)
            {
                lpCheck->non_modifying(false);
            }
        }
    }
}

bool ParseIpv4(const std::string& refText, struct in_addr& refAddress)
{
    return ::inet_pton(AF_INET, refText.c_str(), &refAddress) == 1;
}

} // namespace

void PrepareToolApp(CLI::App& refApp, const char* lpTool)
{
    const std::string tool = lpTool;
    refApp.name(tool);
    refApp.formatter(std::make_shared<CToolFormatter>());
    // The 30 here and the 50 in _AppendNote add up to the 80-column limit; change them together.
    refApp.get_formatter()->column_width(30);
    // The lambda keeps its own copy of the name, as CLI11 calls it later, during ParseToolArgs.
    refApp.failure_message([tool](const CLI::App*, const CLI::Error& refError) {
        return tool + ": " + refError.what() + "\nTry '" + tool + " --help'.\n";
    });
}

int ParseToolArgs(CLI::App& refApp, int nArgc, char** lpArgv)
{
    LetWholeNumbersRewrite(refApp);
    try
    {
        refApp.parse(nArgc, lpArgv);
    }
    catch (const CLI::ParseError& refError)
    {
        // Success, CallForHelp and CallForVersion print on stdout and end the
        // tool with 0; every other error is a refused command line.
        const int code = refApp.exit(refError, std::cout, std::cerr);
        std::cout.flush();
        return code == static_cast<int>(CLI::ExitCodes::Success) ? kExitDone : kExitBadArguments;
    }
    return -1;
}

CLI::Validator WholeNumber(uint64_t nMin, uint64_t nMax)
{
    const std::string range = std::to_string(nMin) + " to " + std::to_string(nMax);
    return CLI::Validator(
        [nMin, nMax, range](std::string& refText) {
            if (AllDigits(refText))
            {
                errno = 0;
                const unsigned long long value = std::strtoull(refText.c_str(), nullptr, 10);
                if (errno == 0 && value >= nMin && value <= nMax)
                {
                    // Without leading zeros: "010" is ten, not octal 8.
                    refText = std::to_string(value);
                    return std::string();
                }
            }
            return Quoted(refText) + " is not a whole number from " + range;
        },
        "", kWholeNumberCheck);
}

CLI::Validator RealNumber(bool bPositive)
{
    return CLI::Validator(
        [bPositive](std::string& refText) {
            // strtod alone would take leading blanks, hex floats, "inf" and "nan".
            bool bPlain = !refText.empty();
            for (const char c : refText)
            {
                // This filters characters, not form: 1-2 and 1e pass here and are refused below,
                // because strtod stops before the end of the text.
                bPlain = bPlain && (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' ||
                                    c == 'E' || c == '+' || c == '-');
            }
            if (bPlain)
            {
                errno = 0;
                char* lpEnd = nullptr;
                const double value = std::strtod(refText.c_str(), &lpEnd);
                if (errno == 0 && *lpEnd == '\0' && std::isfinite(value) && (bPositive ? value > 0.0 : value >= 0.0))
                {
                    return std::string();
                }
            }
            return Quoted(refText) + (bPositive ? " is not a positive number" : " is not a non-negative number");
        },
        "");
}

CLI::Validator Ipv4Address()
{
    return CLI::Validator(
        [](std::string& refText) {
            struct in_addr address;
            return ParseIpv4(refText, address) ? std::string() : Quoted(refText) + " is not an IPv4 address";
        },
        "");
}

CLI::Validator MulticastAddress()
{
    return CLI::Validator(
        [](std::string& refText) {
            struct in_addr address;
            if (ParseIpv4(refText, address) && IN_MULTICAST(ntohl(address.s_addr)))
            {
                return std::string();
            }
            return Quoted(refText) + " is not an IPv4 multicast address (224.0.0.0/4)";
        },
        "");
}

} // namespace Kest_Tools
