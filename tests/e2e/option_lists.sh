#!/usr/bin/env bash
# The options a program's help lists, the options the manual page
# describes and the words the bash completion offers must be the same set,
# long and short forms alike: an option added to one and not the others
# fails here.
#
#   option_lists.sh <program> <manual page .scd> <bash completion>
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: option_lists.sh <program> <manual page .scd> <bash completion>" >&2
  exit 2
fi
taggant=$1 manual=$2 completion=$3

# The help listing: the forms column of each line that starts an option
# ("  -i [ --input ] arg   ..."); wrapped descriptions start further in.
help_options() {
  "$taggant" --help | perl -ne 'next unless /^  (-\S.*?)(?:\s{2,}|$)/; my $f = $1;
    print "$_\n" for $f =~ /(?<![\w-])(--?[[:alnum:]][\w-]*)/g' | sort -u
}
# The manual page: the starred forms of the option headings of OPTIONS, the
# lines that start with one and have the indented description below
# ("*-i*, *--input* _FILE_" then a tab).
manual_options() {
  perl -0777 -ne '/^# OPTIONS\n(.*?)^# /ms or exit 1; my $options = $1;
    while ($options =~ /^(\*-[^\n]*)\n\t/mg) { print "$_\n" for $1 =~ /\*(--?[[:alnum:]][\w-]*)\*/g }' \
    "$manual" | sort -u
}
# The completion: the words of its option list (compgen -W '...').
completion_options() {
  perl -0777 -ne 'while (/compgen -W \x27([^\x27]*)\x27/g) { print "$_\n" for split " ", $1 }' "$completion" |
    sort -u
}

failures=0
help=$(help_options) manual=$(manual_options) completion=$(completion_options)
for list in help manual completion; do
  if [ -z "${!list}" ]; then
    echo "option lists: no options found in the $list" >&2
    failures=$((failures + 1))
  fi
done
compare() { # name-a name-b
  local only
  only=$(comm -23 <(printf '%s\n' "${!1}") <(printf '%s\n' "${!2}"))
  if [ -n "$only" ]; then
    echo "option lists: in the $1 but not the $2: $(echo $only)" >&2
    failures=$((failures + 1))
  fi
}
compare help manual
compare manual help
compare help completion
compare completion help
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "option lists: $(wc -w <<<"$help") forms agree"
