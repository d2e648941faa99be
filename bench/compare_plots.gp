# Plots of the comparison run: gnuplot -e "dat='DIR'; out='DIR'" compare_plots.gp
# The data files and series titles come from compare_report.awk.
load dat.'/series.gp'
set terminal pngcairo size 960,600 enhanced font 'DejaVu Sans,11'
# A server without a figure at some x has NaN there: no point, and no line across.
set key inside left top box opaque
set grid
set pointsize 1.2
med(i) = 2 + 3 * (i - 1)

set output out.'/bench-rps.png'
set title 'Requests per second against concurrency, 1 KiB file, new connection per request'
set xlabel 'connections in flight (C)'
set ylabel 'requests per second (median; bars: min–max)'
set logscale x 2
set xrange [0.8:10]
set xtics (1, 2, 8)
set yrange [0:*]
plot for [i=1:nseries] dat.'/rps.dat' using 1:(column(med(i))):(column(med(i)+1)):(column(med(i)+2)) \
     with yerrorlines title series_title[i]

set output out.'/bench-throughput.png'
set title 'Throughput against file size, C=1'
set xlabel 'file size (bytes)'
set ylabel 'MB/s of body (median; bars: min–max)'
set logscale x 2
set logscale y 10
set xrange [700:100000000]
set xtics ('1K' 1024, '4K' 4096, '16K' 16384, '64K' 65536, '256K' 262144, '1M' 1048576, '4M' 4194304, '16M' 16777216, '64M' 67108864)
set yrange [*:*]
plot for [i=1:nseries] dat.'/throughput.dat' using 1:(column(med(i))):(column(med(i)+1)):(column(med(i)+2)) \
     with yerrorlines title series_title[i]

set output out.'/bench-idle-connections.png'
set title 'Time per request against idle connections held open, 1 KiB, C=1'
set xlabel 'idle connections'
set ylabel 'mean time per request, µs (median; bars: min–max)'
unset logscale
set xrange [-50:950]
set xtics (0, 100, 900)
set yrange [0:*]
plot for [i=1:nseries] dat.'/idle.dat' using 1:(column(med(i))):(column(med(i)+1)):(column(med(i)+2)) \
     with yerrorlines title series_title[i]
