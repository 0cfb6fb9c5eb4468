# The checks of the demo scripts' options, sourced by scripts/demo, scripts/demo-round and
# scripts/demo-pipeline. They run before the setup, so they need nothing but bash itself. Numbers
# are told by their digits: bash's own integers wrap silently beyond 2**63 - 1, and its test
# builtin complains on its own line about a number it cannot hold.

# The largest count the programs behind the demos take: a signed 64-bit integer.
MAX_COUNT=9223372036854775807

# 2**1024 - 2**970, halfway between the largest 64-bit float and 2**1024: a decimal number of this
# size or larger becomes infinity as a float (the tie goes to the even side, infinity).
FLOAT64_OVERFLOW=\
1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070\
9633028641669288791094655554785194040263065748867150582068190890200070838367627385484581771153176447\
5730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904\
174497792

# Whether the digits $1 stand for a number no larger than the digits $2, both without leading
# zeros: by their length, then 18 digits at a time.
digits_at_most() {
  local a="$1" b="$2" i x y
  [ ${#a} -eq ${#b} ] || { [ ${#a} -lt ${#b} ]; return; }
  for ((i = 0; i < ${#a}; i += 18)); do
    x=$((10#${a:i:18}))
    y=$((10#${b:i:18}))
    [ "$x" -eq "$y" ] || { [ "$x" -lt "$y" ]; return; }
  done
  return 0
}

# $1 without its leading zeros ("" for zero).
without_leading_zeros() {
  printf '%s' "${1#"${1%%[!0]*}"}"
}

# Whether $1 is a whole number from 1 to $2, in decimal digits.
whole_number_in() {
  [[ "$1" =~ ^[0-9]+$ ]] || return 1
  local digits
  digits="$(without_leading_zeros "$1")"
  [ -n "$digits" ] && digits_at_most "$digits" "$2"
}

# Whether $1 is a decimal number such as 0.002, -2e-3 or .5 (no inf or nan).
is_decimal() {
  [[ "$1" =~ ^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?$ ]]
}

# Whether the decimal number $1 (is_decimal) stays finite as a 64-bit float. A value that is too
# small for one becomes 0 or a subnormal float, which is finite.
finite_as_float64() {
  local v="${1#[+-]}" exponent=0 whole frac digits leading at sign=+ pad
  case "$v" in *[eE]*) exponent="${v#*[eE]}" v="${v%%[eE]*}" ;; esac
  whole="${v%%.*}"
  frac=""
  case "$v" in *.*) frac="${v#*.}" ;; esac
  digits="$whole$frac"
  leading="${digits%%[!0]*}"
  digits="${digits#"$leading"}"
  [ -n "$digits" ] || return 0
  case "$exponent" in -*) sign=- ;; esac
  exponent="$(without_leading_zeros "${exponent#[+-]}")"
  # An exponent of ten digits or more outweighs any number of digits a command line can hold.
  if [ ${#exponent} -ge 10 ]; then
    [ "$sign" = - ]
    return
  fi
  # The value is 0.<digits> times 10 to the power of `at`; the bound is 0.<FLOAT64_OVERFLOW> x 10**309.
  at=$((${#whole} - ${#leading} $sign 10#${exponent:-0}))
  [ "$at" -eq 309 ] || { [ "$at" -lt 309 ]; return; }
  # As fractions of the same length: finite when below the bound.
  pad=$((${#digits} - ${#FLOAT64_OVERFLOW}))
  local bound="$FLOAT64_OVERFLOW"
  if [ "$pad" -gt 0 ]; then
    bound+="$(printf '%0*d' "$pad" 0)"
  elif [ "$pad" -lt 0 ]; then
    digits+="$(printf '%0*d' $((-pad)) 0)"
  fi
  ! digits_at_most "$bound" "$digits"
}
