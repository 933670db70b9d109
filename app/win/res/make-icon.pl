#!/usr/bin/perl
# Draws the icon artwork described in DESIGN at 16, 32, 64, 128 and 256 pixels
# and writes them as one Windows icon file: 24-bit colour images with a 1-bit
# transparency mask each.
#   perl make-icon.pl DESIGN OUT.ico
use strict;
use warnings;

my ($design, $out) = @ARGV;
die "usage: make-icon.pl DESIGN OUT.ico\n" unless defined $out;

my @shapes;
open(my $in, '<', $design) or die "$design: $!\n";
while (my $line = <$in>) {
    $line =~ s/#(?![0-9a-fA-F]{6}\b).*//;    # comments, not colours
    my @f = split ' ', $line;
    next unless @f;
    my $kind = shift @f;
    if ($kind eq 'roundrect' && @f == 6) {
        push @shapes, { kind => $kind, box => [@f[0 .. 4]], colour => colour($f[5]) };
    } elsif ($kind eq 'poly' && @f >= 7 && @f % 2 == 1) {
        push @shapes, { kind => $kind, colour => colour(shift @f), points => [@f] };
    } else {
        die "$design:$.: can't read: $line";
    }
}
close($in);

sub colour {
    my ($text) = @_;
    $text =~ /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/ or die "bad colour $text\n";
    return [hex($1), hex($2), hex($3)];
}

sub inside {
    my ($s, $x, $y) = @_;
    if ($s->{kind} eq 'roundrect') {
        my ($l, $t, $r, $b, $rad) = @{ $s->{box} };
        return 0 if $x < $l || $x > $r || $y < $t || $y > $b;
        my $cx = $x < $l + $rad ? $l + $rad : $x > $r - $rad ? $r - $rad : $x;
        my $cy = $y < $t + $rad ? $t + $rad : $y > $b - $rad ? $b - $rad : $y;
        return ($x - $cx)**2 + ($y - $cy)**2 <= $rad**2;
    }
    my @p = @{ $s->{points} };
    my $n = @p / 2;
    my $in = 0;
    for (my $i = 0, my $j = $n - 1; $i < $n; $j = $i++) {
        my ($xi, $yi, $xj, $yj) = @p[2 * $i, 2 * $i + 1, 2 * $j, 2 * $j + 1];
        $in = !$in if (($yi > $y) != ($yj > $y)) && ($x < ($xj - $xi) * ($y - $yi) / ($yj - $yi) + $xi);
    }
    return $in;
}

# One image: rows of [r, g, b, opaque] from the top. Each pixel averages a grid
# of samples; it is opaque when shapes cover at least half of them.
sub draw {
    my ($size) = @_;
    my $grid = $size <= 64 ? 4 : 2;
    my @rows;
    for my $py (0 .. $size - 1) {
        my @row;
        for my $px (0 .. $size - 1) {
            my @sum = (0, 0, 0);
            my $covered = 0;
            for my $sy (0 .. $grid - 1) {
                for my $sx (0 .. $grid - 1) {
                    my $x = ($px + ($sx + 0.5) / $grid) / $size;
                    my $y = ($py + ($sy + 0.5) / $grid) / $size;
                    my $hit;
                    for my $s (@shapes) { $hit = $s if inside($s, $x, $y); }
                    next unless $hit;
                    $covered++;
                    $sum[$_] += $hit->{colour}[$_] for 0 .. 2;
                }
            }
            push @row, $covered * 2 >= $grid * $grid
                ? [(map { int($sum[$_] / $covered + 0.5) } 0 .. 2), 1]
                : [0, 0, 0, 0];
        }
        push @rows, \@row;
    }
    return \@rows;
}

# BITMAPINFOHEADER (height doubled for the mask), the colour rows bottom-up in
# BGR order, then the mask rows bottom-up (1 = transparent); rows pad to 4 bytes.
sub dib {
    my ($size, $rows) = @_;
    my $colourRow = ($size * 3 + 3) & ~3;
    my $maskRow = (($size + 7) >> 3) + 3 & ~3;
    my $image = '';
    for my $row (reverse @$rows) {
        my $bytes = join '', map { pack('C3', $_->[2], $_->[1], $_->[0]) } @$row;
        $image .= $bytes . ("\0" x ($colourRow - length $bytes));
    }
    for my $row (reverse @$rows) {
        my $bits = join '', map { $_->[3] ? '0' : '1' } @$row;
        my $bytes = pack('B*', $bits);
        $image .= $bytes . ("\0" x ($maskRow - length $bytes));
    }
    return pack('VVVvvVVVVVV', 40, $size, 2 * $size, 1, 24, 0, length $image, 0, 0, 0, 0) . $image;
}

my @sizes = (16, 32, 64, 128, 256);
my @images = map { dib($_, draw($_)) } @sizes;
my $offset = 6 + 16 * @sizes;
my $file = pack('vvv', 0, 1, scalar @sizes);
for my $i (0 .. $#sizes) {
    my $side = $sizes[$i] == 256 ? 0 : $sizes[$i];
    $file .= pack('CCCCvvVV', $side, $side, 0, 0, 1, 24, length $images[$i], $offset);
    $offset += length $images[$i];
}
$file .= join '', @images;
open(my $fh, '>:raw', "$out.tmp") or die "$out: $!\n";
print $fh $file;
close($fh) or die "$out: $!\n";
rename("$out.tmp", $out) or die "$out: $!\n";
