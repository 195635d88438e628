#!/usr/bin/env bash
# End-to-end tests of quillon.sam2map: the built binary on the fixtures of tests/data/sam2map,
# whose expected mapping files pairs_1.txt and pairs_2.txt were written by hand from the records
# of pairs.sam.
#
#   sam2map_e2e.sh GROUP SAM2MAP ESTIMATE DATA_DIR WORK_DIR
#
# GROUP is fixtures, formats, options or failures. Exit status 0 when every case passes, 1 when
# one fails, 77 when a tool the group needs is missing.
set -u

[ $# = 5 ] || { echo "usage: $0 GROUP SAM2MAP ESTIMATE DATA_DIR WORK_DIR"; exit 1; }
group=$1 sam2map=$(readlink -f "$2") estimate=$(readlink -f "$3") data=$(readlink -f "$4") work=$5
[ -x "$sam2map" ] && [ -x "$estimate" ] && [ -f "$data/pairs.sam" ] || { echo "no binaries or fixtures"; exit 1; }

# A CRAM is decoded only against the FASTA given with -T, never one looked up elsewhere.
export REF_PATH=/nonexistent/%s REF_CACHE=/nonexistent/%s

rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1
failed=0

bad() {
  echo "FAIL: $*"
  failed=1
}

# same FILE EXPECTED WHAT: the file holds exactly what is expected.
same() {
  if ! cmp -s "$1" "$2"; then
    bad "$3: $1 differs from $2"
    diff "$2" "$1" | head -20
  fi
}

need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "SKIP: $tool is not installed"
      exit 77
    fi
  done
}

# run LABEL ARGS...: runs quillon.sam2map, keeping its status, standard output and error.
run() {
  local label=$1
  shift
  "$sam2map" "$@" >"$label.out" 2>"$label.err"
  echo $? >"$label.status"
}

status_is() {
  local got
  got=$(cat "$1.status")
  [ "$got" = "$2" ] || bad "$1: exit status $got, expected $2; stderr: $(head -3 "$1.err")"
}

# The expected mapping files with every hit prefix changed, or cut to at most n hits per end.
with_prefix() { sed "s#form/#$2/#g" "$1"; }
first_hits() {
  awk -v n="$2" 'BEGIN { FS = OFS = "\t" }
    NF == 4 { k = split($4, h, ","); if (k > n) { $3 = n; s = h[1]; for (i = 2; i <= n; ++i) s = s "," h[i]; $4 = s } }
    { print }' "$1"
}

# The lines of a mapping file with the hits of each line sorted.
hits_in_order() {
  awk 'BEGIN { FS = OFS = "\t" }
    NF == 4 { k = split($4, h, ",")
      for (i = 2; i <= k; ++i) for (j = i; j > 1 && h[j - 1] > h[j]; --j) { t = h[j]; h[j] = h[j - 1]; h[j - 1] = t }
      s = h[1]; for (i = 2; i <= k; ++i) s = s "," h[i]; $4 = s }
    { print }' "$1"
}

warning_not_form="quillon.sam2map: warning: 1 alignment on references without a form name NAME[F...] (such as 'chrM') was left out"

case $group in
fixtures)
  run plain -o plain "$data/pairs.sam"
  status_is plain 0
  same plain_1.txt "$data/pairs_1.txt" "SAM to end 1"
  same plain_2.txt "$data/pairs_2.txt" "SAM to end 2"
  [ "$(cat plain.err)" = "$warning_not_form" ] || bad "warning about chrM: got '$(cat plain.err)'"
  [ -s plain.out ] && bad "standard output is not empty: $(head -2 plain.out)"

  # quillon.estimate reads every line, plain or compressed, to the same result.
  run gz -z -o gz "$data/pairs.sam"
  status_is gz 0
  for form in plain gz; do
    ext=.txt
    [ $form = gz ] && ext=.txt.gz
    if ! "$estimate" -s 20 -d "$data/db.bed" -f "$data/fzm.txt" -1 ${form}_1$ext -2 ${form}_2$ext -o est_$form \
        >est_$form.out 2>est_$form.err; then
      bad "quillon.estimate on the $form mapping files: $(cat est_$form.err)"
    fi
    grep -qx "Total read number:	14" est_$form.out || bad "quillon.estimate did not read 7 pairs from the $form files"
    [ -s est_$form.err ] && bad "quillon.estimate warned on the $form files: $(cat est_$form.err)"
  done
  same est_gz.ratio est_plain.ratio "ratios from compressed mapping files"
  same est_gz.nums est_plain.nums "counts from compressed mapping files"
  ;;

formats)
  need samtools gzip
  cp "$data/forms.fa" forms.fa
  samtools view -b -o pairs.bam "$data/pairs.sam" &&
    samtools view -C -T forms.fa -o pairs.cram "$data/pairs.sam" &&
    gzip -c "$data/pairs.sam" >pairs.sam.gz &&
    samtools view -h -o pairs.bgzf.sam.gz "$data/pairs.sam" || { bad "samtools cannot make the inputs"; exit 1; }
  for input in pairs.bam pairs.cram pairs.sam.gz pairs.bgzf.sam.gz; do
    run "$input" -T forms.fa -o "$input" "$input"
    status_is "$input" 0
    same "${input}_1.txt" "$data/pairs_1.txt" "$input to end 1"
    same "${input}_2.txt" "$data/pairs_2.txt" "$input to end 2"
    "$sam2map" -T forms.fa -o "$input.pipe" - <"$input" 2>/dev/null || bad "$input from standard input: failed"
    same "$input.pipe_1.txt" "$data/pairs_1.txt" "$input from standard input to end 1"
    same "$input.pipe_2.txt" "$data/pairs_2.txt" "$input from standard input to end 2"
    run "$input.mt" -@ 3 -T forms.fa -o "$input.mt" "$input"
    same "$input.mt_1.txt" "$data/pairs_1.txt" "$input with threads to end 1"
  done

  # What samtools collate leaves: the pairs in another order, each pair on the same line n of
  # both files, and each line as in the expected files but for the order of its hits.
  samtools sort -o sorted.bam "$data/pairs.sam" && samtools collate -o collated.bam sorted.bam collate.tmp ||
    { bad "samtools cannot sort and collate"; exit 1; }
  run collated -o collated collated.bam
  status_is collated 0
  cut -f1 collated_1.txt >names_1 && cut -f1 collated_2.txt >names_2
  same names_2 names_1 "collated input: pairs on the same line of both files"
  for e in 1 2; do
    hits_in_order collated_$e.txt | sort >collated_$e.sorted && hits_in_order "$data/pairs_$e.txt" | sort >expected_$e.sorted
    same collated_$e.sorted expected_$e.sorted "collated input to end $e"
  done

  # A CRAM whose reference is nowhere to be found fails with a hint, and reads with -T.
  cp forms.fa gone.fa && samtools view -C -T gone.fa -o gone.cram "$data/pairs.sam" && rm -f gone.fa gone.fa.fai
  run gone -o gone gone.cram
  status_is gone 1
  grep -q "^quillon.sam2map: cannot read alignment file 'gone.cram': record 1 .*give the FASTA with -T" gone.err ||
    bad "CRAM without its reference: $(cat gone.err)"
  run found -T forms.fa -o found gone.cram
  status_is found 0
  same found_1.txt "$data/pairs_1.txt" "CRAM with -T to end 1"
  ;;

options)
  run txdb -p txdb -o txdb "$data/pairs.sam"
  with_prefix "$data/pairs_1.txt" txdb >txdb_1.expected
  same txdb_1.txt txdb_1.expected "-p txdb, end 1"
  with_prefix "$data/pairs_2.txt" hg38:forms[v2] >odd_2.expected
  run odd -p 'hg38:forms[v2]' -1 odd_1.txt -2 odd_2.txt "$data/pairs.sam"
  same odd_2.txt odd_2.expected "-p with ':' and '[', end 2"

  for n in 1 2; do
    run limit$n -m $n -o limit$n "$data/pairs.sam"
    status_is limit$n 0
    for e in 1 2; do
      first_hits "$data/pairs_$e.txt" $n >limit${n}_$e.expected
      same limit${n}_$e.txt limit${n}_$e.expected "-m $n, end $e"
    done
  done
  grep -qx "quillon.sam2map: warning: 5 read ends had more hits than the limit of 1 (-m); the first 1 was written" limit1.err ||
    bad "-m 1 warning: $(cat limit1.err)"
  [ "$(cat limit2.err)" = "$warning_not_form" ] || bad "-m 2 warned of a limit no end reached: $(cat limit2.err)"
  run all -m 0 -o all "$data/pairs.sam"
  same all_1.txt "$data/pairs_1.txt" "-m 0 writes every hit"

  run named -1 first.map -2 second.map "$data/pairs.sam"
  same first.map "$data/pairs_1.txt" "-1 names end 1"
  same second.map "$data/pairs_2.txt" "-2 names end 2"
  run late "$data/pairs.sam" -o late  # options after the input
  same late_2.txt "$data/pairs_2.txt" "options after the input"

  run gz -z -o gz "$data/pairs.sam"
  status_is gz 0
  [ -e gz_1.txt ] && bad "-z wrote gz_1.txt instead of gz_1.txt.gz"
  for e in 1 2; do
    gzip -t gz_$e.txt.gz 2>/dev/null || bad "-z: gz_$e.txt.gz is not gzip"
    gzip -dc gz_$e.txt.gz >gz_$e.plain
    same gz_$e.plain "$data/pairs_$e.txt" "-z, end $e"
  done
  run gzmt -z -@ 2 -1 gzmt_1.gz -2 gzmt_2.gz "$data/pairs.sam"
  gzip -dc gzmt_1.gz >gzmt_1.plain
  same gzmt_1.plain "$data/pairs_1.txt" "-z with threads, end 1"

  run help --help
  status_is help 0
  head -1 help.out | grep -q '^Usage: quillon.sam2map' || bad "--help prints no usage"
  for opt in -o -1 -2 -p -m -z -T -@ --version; do
    grep -q -- "^  $opt" help.out || bad "usage does not list $opt"
  done
  run h -h
  same h.out help.out "-h prints what --help prints"
  run version --version
  status_is version 0
  [ "$(cat version.out)" = "quillon.sam2map 1.0.0" ] || bad "--version printed '$(cat version.out)'"
  ;;

failures)
  need samtools
  printf '@SQ\tSN:CA_1[L]\tLN:120\nr1\t0\tCA_1[L]\t1\t60\t4M\t*\t0\t0\tACGT\t*\n' >single.sam
  { grep '^@' "$data/pairs.sam"; grep -v '^@' "$data/pairs.sam" | tail -n +2; grep -v '^@' "$data/pairs.sam" | head -1; } >apart.sam
  awk 'BEGIN { FS = OFS = "\t" } !/^@/ && ++n == 3 { $4 = "x" } { print }' "$data/pairs.sam" >corrupt.sam
  samtools sort -o sorted.bam "$data/pairs.sam"
  samtools view -b -o whole.bam "$data/pairs.sam"
  size=$(stat -c %s whole.bam)
  head -c $((size - 28)) whole.bam >cut.bam  # without its end-of-file block
  head -c $((size / 2)) whole.bam >half.bam
  : >empty.sam
  printf 'not an alignment\n' >text.txt
  cp "$data/pairs.sam" input.sam
  mkdir folder

  # status, what stderr says, the arguments; "" for no message (usage on standard output).
  cases=(
    "2||"
    "2||-o x"
    "2||x.sam"
    "2|-o PREFIX or with -1 and -2, not both|-o x -1 a -2 b input.sam"
    "2|-1 and -2 go together|-1 a input.sam"
    "2|one alignment file at a time|-o x input.sam input.sam"
    "2|-m 'many': not a count of hits|-m many -o x input.sam"
    "2|-m '-1': not a count of hits|-m -1 -o x input.sam"
    "2|-@ 'two': not a number of threads|-@ two -o x input.sam"
    "2|-p 'a/b': a hit prefix cannot hold|-p a/b -o x input.sam"
    "2|-p 'a,b': a hit prefix cannot hold|-p a,b -o x input.sam"
    "1|cannot open alignment file 'missing.sam': No such file or directory|-o x missing.sam"
    "1|cannot open alignment file 'folder': Is a directory|-o x folder"
    "1|alignment file 'empty.sam' is empty|-o x empty.sam"
    "1|alignment file 'text.txt' is not SAM, BAM or CRAM|-o x text.txt"
    "1|alignment file 'single.sam', record 1 (read 'r1'): not flagged paired (flag 0)|-o x single.sam"
    "1|alignment file 'apart.sam', record 20: the records of read 'p1' are not together|-o x apart.sam"
    "1|'samtools collate' first|-o x apart.sam"
    "1|alignment file 'sorted.bam' is sorted by coordinate|-o x sorted.bam"
    "1|cannot read alignment file 'corrupt.sam': record 3 is corrupt or truncated|-o x corrupt.sam"
    "1|cannot read alignment file 'cut.bam': it has no end-of-file marker (truncated?)|-o x cut.bam"
    "1|cannot read alignment file 'half.bam'|-o x half.bam"
    "1|cannot open reference FASTA 'nowhere.fa': No such file or directory|-T nowhere.fa -o x input.sam"
    "1|cannot write end-1 mapping file '/dev/full': No space left on device|-1 /dev/full -2 x_2.txt input.sam"
    "1|cannot write end-2 mapping file '/dev/full': No space left on device|-z -1 x_1.txt -2 /dev/full input.sam"
    "1|cannot create end-2 mapping file 'nodir/x_2.txt': No such file or directory|-1 x_1.txt -2 nodir/x_2.txt input.sam"
    "1|end-1 mapping file 'input.sam' is the alignment file; refusing to overwrite an input|-1 input.sam -2 x_2.txt input.sam"
    "1|the end-1 and end-2 mapping files are both 'same.txt'|-1 same.txt -2 same.txt input.sam"
  )
  n=0
  for c in "${cases[@]}"; do
    n=$((n + 1))
    IFS='|' read -r want message args <<<"$c"
    rm -f x_1.txt x_2.txt
    # shellcheck disable=SC2086  # the arguments are words
    run case$n $args
    status_is case$n "$want"
    if [ "$want" = 2 ]; then
      head -1 case$n.out | grep -q '^Usage: quillon.sam2map' || bad "'$args': no usage on standard output"
    fi
    if [ -n "$message" ]; then
      [ "$(wc -l <case$n.err)" = 1 ] || bad "'$args': stderr is not one line: $(cat case$n.err)"
      head -1 case$n.err | grep -q '^quillon.sam2map: ' || bad "'$args': message without the program name"
      grep -qF -- "$message" case$n.err || bad "'$args': stderr '$(cat case$n.err)' lacks '$message'"
    fi
  done
  # An input found wanting before the first record creates no output.
  for input in missing.sam folder empty.sam text.txt sorted.bam cut.bam; do
    rm -f x_1.txt x_2.txt
    "$sam2map" -o x $input 2>/dev/null
    [ -e x_1.txt ] || [ -e x_2.txt ] && bad "$input: the failed run created an output"
  done
  same input.sam "$data/pairs.sam" "the alignment file after runs that named it as an output"
  ;;

*)
  echo "unknown group '$group'"
  exit 1
  ;;
esac

exit $failed
