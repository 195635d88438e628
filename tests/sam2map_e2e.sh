#!/usr/bin/env bash
# End-to-end tests of quillon.sam2map: the built binary on the fixtures of tests/data/sam2map,
# whose expected mapping files pairs_1.txt and pairs_2.txt were written by hand from the records
# of pairs.sam.
#
#   sam2map_e2e.sh GROUP SAM2MAP ESTIMATE DATA_DIR WORK_DIR
#
# GROUP is fixtures, formats, options, failures, shapes or fzm. Exit status 0 when every case passes, 1 when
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
    same "$input.mt_1.txt" "$data/pairs_1.txt" "$input with threads (-@) to end 1"
    run "$input.t" --threads 4 -T forms.fa -o "$input.t" "$input"
    same "$input.t_2.txt" "$data/pairs_2.txt" "$input with threads (--threads) to end 2"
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

  # A CRAM whose reference is nowhere to be found fails in one line that names the reference
  # htslib looked for, creates nothing, and reads with -T.
  cp forms.fa gone.fa && samtools view -C -T gone.fa -o gone.cram "$data/pairs.sam" && rm -f gone.fa gone.fa.fai
  samtools view -H gone.cram | sed 's/\tUR:[^\t]*//' >no_ur.header && samtools reheader no_ur.header gone.cram >no_ur.cram
  printf '>other\nACGTACGTACGTAAAAACCCCGGGG\n' >other.fa
  m5=$(samtools view -H gone.cram | grep -m1 '^@SQ' | sed 's/.*M5:\([0-9a-f]*\).*/\1/')
  cram_cases=(
    "gone|-o gone gone.cram|cannot read alignment file 'gone.cram': record 1 needs the reference the CRAM file was written against; htslib looked for the FASTA '$PWD/gone.fa' that its header names (UR), which is missing: give the form sequences with -T FASTA"
    "no_ur|-o no_ur no_ur.cram|cannot read alignment file 'no_ur.cram': record 1 needs the reference the CRAM file was written against; htslib looked for its sequences by their checksums (M5 $m5), which REF_PATH does not hold: give the form sequences with -T FASTA"
    "other|-T other.fa -o other gone.cram|cannot read alignment file 'gone.cram': record 1 cannot be decoded against the reference FASTA 'other.fa' given with -T (is it the FASTA the CRAM file was written against?), or is corrupt"
  )
  for c in "${cram_cases[@]}"; do
    IFS='|' read -r label args message <<<"$c"
    # shellcheck disable=SC2086  # the arguments are words
    run "$label" $args
    status_is "$label" 1
    [ "$(cat "$label.err")" = "quillon.sam2map: $message" ] || bad "CRAM $label: stderr '$(cat "$label.err")'"
    [ -e "${label}_1.txt" ] || [ -e "${label}_2.txt" ] && bad "CRAM $label: the failed run created an output"
  done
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

  # Long options name the same settings as the short ones.
  run long --end1 long_1.txt --end2 long_2.txt --hit-prefix txdb --max-hits 1 --threads 2 --indel-end 10 "$data/pairs.sam"
  first_hits txdb_1.expected 1 >long_1.expected
  same long_1.txt long_1.expected "long options, end 1"
  run longz --gzip --out longz --reference "$data/forms.fa" "$data/pairs.sam"
  gzip -dc longz_2.txt.gz >longz_2.plain
  same longz_2.plain "$data/pairs_2.txt" "--gzip --out, end 2"

  run help --help
  status_is help 0
  head -1 help.out | grep -q '^Usage: quillon.sam2map' || bad "--help prints no usage"
  for opt in -o -1 -2 --fzm -p -m -e -z -T -t -@ -h --version; do
    grep -q -- "^  $opt" help.out || bad "help does not list $opt"
  done
  grep -q '^Exit status: 0' help.out || bad "help does not give the exit statuses"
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
  printf '@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:CA_1[L]\tLN:120\n@PG\tID:bowtie2\tPN:bowtie2\n' >header_only.sam
  cases=(
    "2|no alignment file given|"
    "2|no alignment file given|-o x"
    "2|no output names: give -o PREFIX, or -1 FILE and -2 FILE|x.sam"
    "2|unknown option '-x'|-x -o x input.sam"
    "2|unknown option '-B'|-B irm.txt -o x input.sam"
    "2|unknown option '--bogus'|--bogus -o x input.sam"
    "2|unknown option '--bogus'|--bogus=3 -o x input.sam"
    "2|option '-o' needs a value|input.sam -o"
    "2|option '--fzm' needs a value|-o x input.sam --fzm"
    "2|one alignment file at a time: 'stray' is one too many|-o x input.sam stray"
    "2|-o '': the prefix must end in a file name|-o '' input.sam"
    "2|-o 'folder/': the prefix must end in a file name|-o folder/ input.sam"
    "2|-t '0': the number of threads must be a whole number from 1 to 1024|-t 0 -o x input.sam"
    "2|-t 'many': the number of threads must be a whole number from 1 to 1024|--threads many -o x input.sam"
    "2|-@ '-1': the number of extra threads must be a whole number from 0 to 1023|-@ -1 -o x input.sam"
    "2|-e 'ten': not a number of bases|-e ten -o x input.sam"
    "2|-o PREFIX or with -1 and -2, not both|-o x -1 a -2 b input.sam"
    "2|-1 and -2 go together|-1 a input.sam"
    "2|one alignment file at a time|-o x input.sam input.sam"
    "2|-m 'many': not a count of hits|-m many -o x input.sam"
    "2|-m '-1': not a count of hits|-m -1 -o x input.sam"
    "2|-m '+3': not a count of hits|-m +3 -o x input.sam"
    "2|-@ '-0': the number of extra threads must be a whole number from 0 to 1023|-@ -0 -o x input.sam"
    "2|-@ 'two': the number of extra threads must be a whole number from 0 to 1023|-@ two -o x input.sam"
    "2|-p 'a/b': a hit prefix cannot hold|-p a/b -o x input.sam"
    "2|-p 'a,b': a hit prefix cannot hold|-p a,b -o x input.sam"
    "1|cannot open alignment file 'missing.sam': No such file or directory|-o x missing.sam"
    "1|cannot open alignment file 'folder': Is a directory|-o x folder"
    "1|alignment file 'empty.sam' is empty|-o x empty.sam"
    "1|alignment file 'header_only.sam' holds no alignment record (a header only: did the aligner fail?)|-o x header_only.sam"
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
    "1|end-1 mapping file 'input.sam' is the same file as the alignment file 'input.sam'; refusing to overwrite an input|-1 input.sam -2 x_2.txt input.sam"
    "1|the end-1 and end-2 mapping files are both 'same.txt'|-1 same.txt -2 same.txt input.sam"
    "2|--fzm '': not a file name|--fzm '' -o x input.sam"
    "1|too few read pairs to estimate the fragment sizes for 'few.fzm': 3 pairs have both ends on one form, on opposite strands and facing each other, and at least 1000 are needed|--fzm few.fzm -1 few_1.txt -2 few_2.txt input.sam"
    "1|cannot create FZM file 'nodir/lib.fzm': No such file or directory|--fzm nodir/lib.fzm -o x input.sam"
    "1|FZM file 'input.sam' is the same file as the alignment file 'input.sam'; refusing to overwrite an input|--fzm input.sam -o x input.sam"
    "1|the FZM file 'x_2.txt' and the end-2 mapping file 'x_2.txt' are the same file|--fzm x_2.txt -o x input.sam"
    "1|the end-2 mapping file 'link' and the end-1 mapping file 'x_1.txt' are the same file|-1 x_1.txt -2 link input.sam"
    "1|the FZM file 'link' and the end-1 mapping file 'x_1.txt' are the same file|--fzm link -o x input.sam"
    "2|-o '.': the prefix must end in a file name, such as results/run|-o . input.sam"
    "2|-o 'x/..': the prefix must end in a file name, such as results/run|-o x/.. input.sam"
  )
  # A link to the end-1 file before it exists: the same file all the same.
  ln -sf x_1.txt link
  n=0
  for c in "${cases[@]}"; do
    n=$((n + 1))
    IFS='|' read -r want message args <<<"$c"
    rm -f x_1.txt x_2.txt
    # shellcheck disable=SC2086  # the arguments are words, '' an empty one
    eval "run case$n $args"
    status_is case$n "$want"
    if [ "$want" = 2 ]; then
      head -1 case$n.out | grep -q '^Usage: quillon.sam2map' || bad "'$args': no usage on standard output"
      [ -e x_1.txt ] || [ -e x_2.txt ] && bad "'$args': a bad command line created an output"
    fi
    if [ -n "$message" ]; then
      [ "$(wc -l <case$n.err)" = 1 ] || bad "'$args': stderr is not one line: $(cat case$n.err)"
      head -1 case$n.err | grep -q '^quillon.sam2map: ' || bad "'$args': message without the program name"
      grep -qF -- "$message" case$n.err || bad "'$args': stderr '$(cat case$n.err)' lacks '$message'"
    fi
  done
  # An input found wanting before the first record creates no output, nor does a bad command line.
  for input in missing.sam folder empty.sam text.txt sorted.bam cut.bam header_only.sam; do
    rm -f x_1.txt x_2.txt
    "$sam2map" -o x $input 2>/dev/null
    [ -e x_1.txt ] || [ -e x_2.txt ] && bad "$input: the failed run created an output"
  done
  same input.sam "$data/pairs.sam" "the alignment file after runs that named it as an output"
  # A run that fails for too few pairs leaves no FZM file, not even a temporary one.
  ls few.fzm* >/dev/null 2>&1 && bad "too few pairs: an FZM file was left behind: $(ls few.fzm*)"
  # Another run holds the prefix: refused at once, its files untouched.
  if command -v flock >/dev/null; then
    "$sam2map" -o held input.sam 2>/dev/null
    before=$(cat held_1.txt held_2.txt | md5sum)
    flock held.lock "$sam2map" -o held input.sam >held.out 2>held.err
    status=$?
    [ $status = 1 ] || bad "a held prefix: status $status"
    grep -qxF "quillon.sam2map: another run is writing the files of 'held' (it holds 'held.lock'): wait for it to end or choose another output" held.err ||
      bad "a held prefix: stderr '$(cat held.err)'"
    [ "$(cat held_1.txt held_2.txt | md5sum)" = "$before" ] || bad "a held prefix: the files changed"
    rm -f held.lock
  fi
  # A run stopped by SIGTERM or SIGHUP while it reads (a background job of a script ignores
  # SIGINT): no file of it, the older ones as they were.
  "$sam2map" -o old input.sam 2>/dev/null
  before=$(cat old_1.txt old_2.txt | md5sum)
  for sig in TERM HUP; do
    rm -f slow.sam
    mkfifo slow.sam
    "$sam2map" -o old slow.sam >stopped.out 2>stopped.err &
    pid=$!
    exec 3>slow.sam
    head -n 40 input.sam >&3
    sleep 0.5
    kill -$sig $pid
    wait $pid
    status=$?
    exec 3>&-
    [ $status -gt 128 ] || bad "SIG$sig: status $status, not that of a stopped run"
    grep -qF "quillon.sam2map: stopped by SIG$sig; the files of the unfinished run were removed" stopped.err ||
      bad "SIG$sig: stderr '$(cat stopped.err)'"
    [ "$(cat old_1.txt old_2.txt | md5sum)" = "$before" ] || bad "SIG$sig: the older files changed"
    ls old* | grep -q 'tmp\|lock' && bad "SIG$sig: left behind: $(ls old*)"
  done

  # Inputs cut short, from a file and through a pipe, on one thread and on several: a BAM of many
  # compressed blocks cut at a block boundary (which reads as if it ended there) and a SAM cut
  # inside the tags of a record (which still parses); a SAM without @SQ lines.
  awk 'BEGIN { FS = OFS = "\t" } /^@/ { print; next } { r[++n] = $0 }
       END { for (k = 1; k <= 3000; ++k) for (i = 1; i <= n; ++i) { split(r[i], f, "\t"); f[1] = f[1] "_" k
             line = f[1]; for (j = 2; j <= length(f); ++j) line = line "\t" f[j]; print line } }' "$data/pairs.sam" >many.sam
  samtools view -b -o many.bam many.sam
  boundary=$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(); at = [0]
while at[-1] < len(d): at.append(at[-1] + struct.unpack("<H", d[at[-1] + 16:at[-1] + 18])[0] + 1)
print(at[len(at) // 2])' many.bam)
  head -c "$boundary" many.bam >many_cut.bam
  tags_at=$(grep -b -o 'NM:i:' many.sam | sed -n '2000p' | cut -d: -f1)
  head -c $((tags_at + 6)) many.sam >many_cut.sam  # "NM:i:" and its first digit
  grep -v '^@SQ' "$data/pairs.sam" >no_sq.sam
  run many_file -o many_file many.bam
  status_is many_file 0
  cut_cases=(
    "many.bam|0|"
    "many.sam|0|"
    "many_cut.bam|1|cannot read alignment file '-': it has no end-of-file marker (truncated?)"
    "many_cut.sam|1|cannot read alignment file '-': its last line has no line feed, so its last record may be cut short (truncated?)"
    "no_sq.sam|1|cannot read alignment file '-': no reference sequences in the header (no @SQ lines), which record 1 needs; keep the header when writing it (samtools view -h, bowtie2 without --no-hd)"
  )
  # Threads that cannot start (address space limited as by ulimit -v): one line that names the
  # count and advises fewer. A sanitizer's binary needs more address space than the limit leaves.
  if ! ldd "$sam2map" 2>/dev/null | grep -q 'libasan\|libtsan'; then
    (ulimit -v 300000 && exec "$sam2map" -t 64 -o limited many.bam) >limited.out 2>limited.err
    [ $? = 1 ] || bad "-t 64 under ulimit -v: status not 1"
    [ "$(cat limited.err)" = "quillon.sam2map: cannot start 64 threads (63 decompressing alignment file 'many.bam'); try fewer with -t" ] ||
      bad "-t 64 under ulimit -v: stderr '$(cat limited.err)'"
  fi
  for c in "${cut_cases[@]}"; do
    IFS='|' read -r input want message <<<"$c"
    for t in 1 4; do
      label=piped_${input%.*}_${input##*.}_$t
      "$sam2map" -t $t -o "$label" - <"$input" >"$label.out" 2>"$label.err"
      echo $? >"$label.status"
      status_is "$label" "$want"
      if [ "$want" = 0 ]; then
        same "${label}_1.txt" many_file_1.txt "$input through a pipe on $t threads, end 1"
        same "${label}_2.txt" many_file_2.txt "$input through a pipe on $t threads, end 2"
      else
        [ "$(grep -v ': warning: ' "$label.err")" = "quillon.sam2map: $message" ] ||
          bad "$input through a pipe on $t threads: stderr '$(cat "$label.err")'"
        "$sam2map" -t $t -o "file_$label" "$input" >/dev/null 2>"file_$label.err" &&
          bad "$input as a file on $t threads: status 0"
        [ "$(grep -v ': warning: ' "file_$label.err")" = "quillon.sam2map: ${message//\'-\'/\'$input\'}" ] ||
          bad "$input as a file on $t threads: stderr '$(cat "file_$label.err")'"
      fi
    done
  done
  ;;

shapes)
  # Alignments whose CIGAR says the read does not lie on the form as it is: an insertion or
  # deletion near an end of the read (left out; -e sets the distance, -e 0 keeps them), a
  # soft clip (kept, with a warning); and reads aligned with one hit each.
  s1=ACGTTGCAAGCTTCGATCCA s2=TTGACCGTAGGCATCAGTCA s3=GGATCCTTAGCAAGTCGTTA
  rc() { echo "$1" | rev | tr ACGT TGCA; }
  {
    printf '@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:CA_1[L](+)\tLN:120\n@SQ\tSN:CA_1[S](+)\tLN:90\n'
    # q1: end 1's primary alignment has an insertion 4 bases from the read's end; its secondary
    # one on the short form is clean.
    printf 'q1\t99\tCA_1[L](+)\t5\t60\t15M1I4M\t=\t81\t96\t%s\t*\tNM:i:1\n' $s1
    printf 'q1\t355\tCA_1[S](+)\t5\t60\t20M\t=\t51\t66\t*\t*\tNM:i:0\n'
    printf 'q1\t147\tCA_1[L](+)\t81\t60\t20M\t=\t5\t-96\t%s\t*\tNM:i:0\n' "$(rc $s2)"
    # q2: a deletion with 10 read bases on each side (kept), and one 9 bases from the start (left out).
    printf 'q2\t99\tCA_1[L](+)\t10\t60\t10M1D10M\t=\t60\t71\t%s\t*\tNM:i:1\n' $s2
    printf 'q2\t147\tCA_1[L](+)\t60\t60\t9M2D11M\t=\t10\t-71\t%s\t*\tNM:i:2\n' "$(rc $s3)"
    # q3: a soft-clipped end.
    printf 'q3\t99\tCA_1[S](+)\t3\t60\t5S15M\t=\t40\t57\t%s\t*\tNM:i:0\n' $s3
    printf 'q3\t147\tCA_1[S](+)\t40\t60\t20M\t=\t3\t-57\t%s\t*\tNM:i:0\n' "$(rc $s1)"
  } >shapes.sam
  printf 'q1\t%s\t1\tform/CA_1[S]:5F0\nq2\t%s\t1\tform/CA_1[L]:10F1\nq3\t%s\t1\tform/CA_1[S]:3F0\n' $s1 $s2 $s3 >default_1.expected
  printf 'q1\t%s\t1\tform/CA_1[L]:81R0\nq2\t%s\tNM\nq3\t%s\t1\tform/CA_1[S]:40R0\n' $s2 $s3 $s1 >default_2.expected
  printf 'q1\t%s\t2\tform/CA_1[L]:5F1,form/CA_1[S]:5F0\nq2\t%s\t1\tform/CA_1[L]:10F1\nq3\t%s\t1\tform/CA_1[S]:3F0\n' \
    $s1 $s2 $s3 >keep_1.expected
  printf 'q1\t%s\t1\tform/CA_1[L]:81R0\nq2\t%s\t1\tform/CA_1[L]:60R2\nq3\t%s\t1\tform/CA_1[S]:40R0\n' $s2 $s3 $s1 >keep_2.expected
  indel2="quillon.sam2map: warning: 2 alignments with an insertion or deletion within 10 bases of an end of the read were left out (-e 0 keeps them)"
  indel1="quillon.sam2map: warning: 1 alignment with an insertion or deletion within 9 bases of an end of the read was left out (-e 0 keeps them)"
  clipped="quillon.sam2map: warning: 1 alignment record is soft-clipped, so its position is where the alignment starts, not the read; align end to end (bowtie2 without --local)"
  one_hit="quillon.sam2map: warning: no read end has more than one hit; quillon.estimate needs every place a read aligns to: align with several hits per read (bowtie2 -k 20)"
  # label|options|expected end 1|expected end 2|stderr lines
  shape_cases=(
    "default||default_1|default_2|$indel2#$clipped#$one_hit"
    "e9|-e 9|default_1|keep_2|$indel1#$clipped#$one_hit"
    "e0|-e 0|keep_1|keep_2|$clipped"
  )
  for c in "${shape_cases[@]}"; do
    IFS='|' read -r label opts want1 want2 lines <<<"$c"
    # shellcheck disable=SC2086  # the options are words
    run "$label" $opts -o "$label" shapes.sam
    status_is "$label" 0
    same "${label}_1.txt" $want1.expected "$label: end 1"
    same "${label}_2.txt" $want2.expected "$label: end 2"
    tr '#' '\n' <<<"$lines" >"$label.err.expected"
    same "$label.err" "$label.err.expected" "$label: warnings"
  done
  ;;

fzm)
  need samtools
  # Read pairs of a library of 250 +- 50 bases on 60 forms of 150 to 1500 bases, each fragment
  # at one of its places on the form, both ends 50 bases: short forms hold few long fragments.
  awk -v pairs=20000 'BEGIN {
    srand(5)
    for (i = 0; i < 64; ++i) pool = pool substr("ACGT", int(rand() * 4) + 1, 1)
    seq = substr(pool, 1, 50)
    printf "@HD\tVN:1.6\tSO:unsorted\n"
    for (k = 0; k < 60; ++k) {
      L[k] = int(150 * exp(log(10) * k / 59) + 0.5)
      printf "@SQ\tSN:F%02d[L](+)\tLN:%d\n", k, L[k]
    }
    while (n < pairs) {
      k = int(rand() * 60)
      l = int(250 + 50 * sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()) + 0.5)
      if (l < 60 || l > 600 || l > L[k] || rand() * L[k] >= L[k] - l + 1) continue
      s = int(rand() * (L[k] - l + 1))
      ++n
      sum += l; sq += l * l
      f = s + 1; r = s + l - 49
      if (rand() < 0.5)
        printf "p%d\t99\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\np%d\t147\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\n", n, k, f, r, l, seq, n, k, r, f, -l, seq
      else
        printf "p%d\t83\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\np%d\t163\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\n", n, k, r, f, -l, seq, n, k, f, r, l, seq
    }
    mean = sum / n
    printf "%.2f %.2f\n", mean, sqrt(sq / n - mean * mean) >"raw.txt"
  }' >library.sam
  read -r raw_mean raw_sd <raw.txt
  run lib --fzm lib.fzm -o lib library.sam
  status_is lib 0
  grep -v '^quillon.sam2map: warning: no read end has more than one hit' lib.err >lib.report
  report="quillon.sam2map: fragment sizes from 20000 read pairs on one form: mean ([0-9.]*), sd ([0-9.]*) bases; written to 'lib.fzm'"
  grep -Eqx "$report" lib.report || bad "--fzm report: $(cat lib.err)"
  read -r mean sd < <(sed -E "s/.* mean ([0-9.]*), sd ([0-9.]*) bases.*/\1 \2/" lib.report)
  echo "library 250 +- 50 bases: raw histogram $raw_mean +- $raw_sd, estimated $mean +- $sd"
  # The corrected estimate within 2% of the library, where the raw histogram is more than 2%
  # (here 3.6%) short.
  awk -v m="$mean" -v s="$sd" 'BEGIN { exit !(m > 245 && m < 255 && s > 49 && s < 51) }' ||
    bad "--fzm: mean $mean, sd $sd; the library's are 250 and 50"
  awk -v m="$raw_mean" 'BEGIN { exit !(m < 245) }' || bad "the raw mean $raw_mean is not biased: a weak test"
  # The table: a header, lengths 0 to the longest form (1500), all positive, summing to 1,
  # with the moments reported.
  head -1 lib.fzm | grep -q '^#fragment length probability: 20000 pairs, mean' || bad "FZM header: $(head -1 lib.fzm)"
  [ "$(wc -l <lib.fzm)" = 1502 ] || bad "FZM file has $(wc -l <lib.fzm) lines, not 1502"
  tail -n +2 lib.fzm | awk -v m="$mean" -v s="$sd" '
    { if (!($1 > 0)) bad = bad " line " NR + 1; t += $1; a += (NR - 1) * $1; b += (NR - 1) * (NR - 1) * $1 }
    END { mm = a / t; ss = sqrt(b / t - mm * mm)
      if (bad != "") { print "not positive:" bad; exit 1 }
      if (t < 1 - 1e-9 || t > 1 + 1e-9) { print "sum " t; exit 1 }
      if (sprintf("%.1f %.1f", mm, ss) != m " " s) { print "moments " mm " " ss; exit 1 } }' >table.check ||
    bad "FZM table: $(cat table.check)"
  # quillon.estimate reads it without a word.
  "$estimate" -s 20 -d "$data/db.bed" -f lib.fzm -1 "$data/pairs_1.txt" -2 "$data/pairs_2.txt" -o est \
    >est.out 2>est.err || bad "quillon.estimate -f lib.fzm failed: $(cat est.err)"
  [ -s est.err ] && bad "quillon.estimate warned about lib.fzm: $(cat est.err)"
  # The same bytes from BAM on any number of threads.
  samtools view -b -o library.bam library.sam || { bad "samtools cannot make the BAM"; exit 1; }
  for t in "-t 1" "-t 4" "-@ 2"; do
    label=bam${t//[^0-9]/}
    # shellcheck disable=SC2086  # the options are words
    run $label $t --fzm $label.fzm -o $label library.bam
    same $label.fzm lib.fzm "FZM from BAM with $t"
    same ${label}_1.txt lib_1.txt "end 1 from BAM with $t"
  done
  # 400 more pairs on the longest form, 1,250 to 1,350 bases apart: placements across an exon
  # that their molecules skip. They are left out, said so, and the table is the same bytes.
  awk 'BEGIN { srand(7) } /^@/ { print; next } { print } END {
    seq = "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAAC"
    for (n = 1; n <= 400; ++n) {
      l = 1250 + int(rand() * 101); f = 1 + int(rand() * (1500 - l)); r = f + l - 50
      printf "x%d\t99\tF59[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\nx%d\t147\tF59[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\n", n, f, r, l, seq, n, r, f, -l, seq
    } }' library.sam >skipped.sam
  run skipped --fzm skipped.fzm -o skipped skipped.sam
  status_is skipped 0
  same skipped.fzm lib.fzm "FZM with pairs across a skipped exon"
  grep -Eqx "quillon.sam2map: 400 read pairs on one form left out of the fragment sizes: no placement within 0 to [0-9]+ bases \(robust deviations from the median length\), as when a placement spans an exon that the molecule skips" skipped.err ||
    bad "--fzm with far pairs: $(cat skipped.err)"
  # Pairs with several places: a third of them also aligned (secondary records) to the next form,
  # their fragment 0 to 40 bases longer there. The EM weighs each place, and the shares it sums
  # do not depend on the order of the records: name-grouped as written, the pairs shuffled, in
  # samtools' name order and in its collated (hash) order, from a pipe and on 4 threads, the same
  # bytes.
  awk -v pairs=6000 'BEGIN {
    srand(11)
    seq = "ACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAACGTTGCAAC"
    printf "@HD\tVN:1.6\tSO:unsorted\n"
    for (k = 0; k < 40; ++k) {
      L[k] = int(300 + 30 * k)
      printf "@SQ\tSN:F%02d[L](+)\tLN:%d\n", k, L[k]
    }
    while (n < pairs) {
      k = int(rand() * 40)
      l = int(250 + 40 * sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()) + 0.5)
      if (l < 100 || l > L[k]) continue
      s = int(rand() * (L[k] - l + 1)); f = s + 1; r = s + l - 49
      ++n
      printf "m%d\t99\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\n", n, k, f, r, l, seq
      o = (k + 1) % 40; d = int(rand() * 41)
      other = rand() < 1 / 3 && r + d + 49 <= L[o]
      if (other) printf "m%d\t355\tF%02d[L](+)\t%d\t0\t50M\t=\t%d\t%d\t%s\t*\tNM:i:1\n", n, o, f, r + d, l + d, seq
      printf "m%d\t147\tF%02d[L](+)\t%d\t60\t50M\t=\t%d\t%d\t%s\t*\tNM:i:0\n", n, k, r, f, -l, seq
      if (other) printf "m%d\t403\tF%02d[L](+)\t%d\t0\t50M\t=\t%d\t%d\t%s\t*\tNM:i:1\n", n, o, r + d, f, -l - d, seq
    }
  }' >multi.sam
  samtools sort -n -o multi.byname.bam multi.sam && samtools collate -o multi.collated.bam multi.sam multi.tmp ||
    { bad "samtools cannot order the pairs by name"; exit 1; }
  # And the pairs shuffled, the records of each kept together.
  { grep '^@' multi.sam
    awk 'BEGIN { srand(13); OFS = "\t" } !/^@/ { if ($1 != last) { key = rand(); last = $1 } print key, NR, $0 }' multi.sam |
      sort -k1,1g -k2,2n | cut -f3-; } >multi.shuffled.sam
  run multi --fzm multi.fzm -o multi multi.sam
  status_is multi 0
  grep -q 'fragment sizes from 6000 read pairs on one form' multi.err || bad "pairs with several places: $(cat multi.err)"
  for input in multi.shuffled.sam multi.byname.bam multi.collated.bam; do
    for t in "-t 1" "-t 4"; do
      label=$input${t//[^0-9]/}
      # shellcheck disable=SC2086  # the options are words
      run $label $t --fzm $label.fzm -o $label $input
      status_is $label 0
      same $label.fzm multi.fzm "FZM of $input with $t"
    done
    "$sam2map" --fzm $input.pipe.fzm -o $input.pipe - <$input 2>/dev/null || bad "$input from standard input: failed"
    same $input.pipe.fzm multi.fzm "FZM of $input from standard input"
  done
  ls ./*.tmp.* >/dev/null 2>&1 && bad "temporary files left behind: $(ls ./*.tmp.*)"
  ;;

*)
  echo "unknown group '$group'"
  exit 1
  ;;
esac

exit $failed
