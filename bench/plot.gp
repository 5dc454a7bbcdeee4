# The round trips of figure 1 as distributions: for each contender the share
# of its calls (y) that took at most x microseconds.  bench.py writes the
# fig1-*.cdf files and passes outdir and plottitle.
set terminal pngcairo size 1100,650 font ",10"
set output outdir."/fig1.png"
set title plottitle noenhanced
set xlabel "round trip (microseconds, log scale)"
set ylabel "share of calls at most that long"
set logscale x
set grid xtics mxtics ytics
set key right bottom noenhanced
set yrange [0:1]
set ytics 0.1
set arrow from graph 0, first 0.5 to graph 1, first 0.5 nohead dt 3 lc "gray40"
set arrow from graph 0, first 0.99 to graph 1, first 0.99 nohead dt 3 lc "gray40"
set label "median" at graph 0.01, first 0.52 tc "gray40"
set label "p99" at graph 0.01, first 0.97 tc "gray40"
plot outdir."/fig1-floor.cdf" using 1:2 with lines lw 2 title "floor (C++: write, poll)", \
     outdir."/fig1-rexx-stream.cdf" using 1:2 with lines lw 2 title "REXX charout/charin", \
     outdir."/fig1-RSDLocalSignon.cdf" using 1:2 with lines lw 2 title "RSDLocalSignon", \
     outdir."/fig1-RSDLocalSignon+trace.cdf" using 1:2 with lines lw 2 title "RSDLocalSignon, QVTKZM_TRACE file", \
     outdir."/fig1-pyserial.cdf" using 1:2 with lines lw 2 title "pyserial"
