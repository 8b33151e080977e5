// kcp_peer is a KCP endpoint made from Debian's kcp-go, the library the
// server side runs. Tests and benchmarks start it to check our KCP against a
// peer that was not written here.
//
// Server:
//
//	kcp_peer -listen 127.0.0.1:0 -target 127.0.0.1:PORT   pipe each session to a new TCP connection
//	kcp_peer -listen 127.0.0.1:0 -echo                    send each session's bytes back
//	kcp_peer -listen 127.0.0.1:0 -sink                    read an 8-byte little-endian count, then
//	                                                      that many bytes, then answer one byte
//	kcp_peer -listen 127.0.0.1:0 -sink -timeline N        the same, and print when the data arrived:
//	                                                      "ARRIVED <conv> <µs> <bytes>" each time the
//	                                                      session's byte count passes a multiple of N,
//	                                                      then "SUNK <conv> <bytes> <µs>" at the end;
//	                                                      µs count from the end of the header
//
// It prints "LISTEN <address>" once it listens and serves until its standard
// input closes, so it never outlives the process that started it.
//
// Client (for benchmarks, against a -sink server):
//
//	kcp_peer -dial 127.0.0.1:PORT -send N
//
// sends the count and N bytes, waits for the answer, prints
// "SENT N <seconds> <conv>".
//
// Client (for tests of a KCP server, against tests/kcp's exchange protocol):
//
//	kcp_peer -dial 127.0.0.1:PORT -exchange N [-sessions K] [-first I] [-limit S]
//
// runs K sessions at once, indexes I to I+K-1. Each sends a 16-byte header
// (index and N, little-endian), then N bytes of the index's up pattern,
// while it reads N bytes and then one byte "K"; it prints
// "EXCHANGED <index> <conv> <sha256 of the bytes read> <seconds>", or
// "FAILED <index> <error>". Exits 1 if any failed or S seconds passed.
// The pattern is tests/kcp/far_end.h's (splitmix64, seed 1000+index up and
// 2000+index down), so that both sides check each other's bytes.
//
// Both sides use the session parameters of the program's client: no cipher,
// no FEC, windows 32/32, nodelay 0 interval 100 resend 0 nc 0, MTU 1400,
// message mode, no write delay, acks on the next flush.
package main

import (
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"sync"
	"time"

	kcp "github.com/xtaci/kcp-go"
)

func tune(s *kcp.UDPSession) {
	s.SetWindowSize(32, 32)
	s.SetNoDelay(0, 100, 0, 0)
	s.SetMtu(1400)
	s.SetStreamMode(false)
	s.SetWriteDelay(false)
	s.SetACKNoDelay(false)
}

func pipe(s *kcp.UDPSession, target string) {
	c, err := net.Dial("tcp", target)
	if err != nil {
		log.Printf("dial %s: %v", target, err)
		return
	}
	// KCP has no end of stream, and closing the session would drop what
	// still waits for its acks: the session stays open after the TCP side
	// is done, until the process ends.
	go func() {
		io.Copy(c, s)
		c.Close()
	}()
	io.Copy(s, c)
	if tc, ok := c.(*net.TCPConn); ok {
		tc.CloseRead()
	}
}

// A timeline is taken here, at the far end, rather than in each client: it
// is the same clock and the same reading loop whichever client sends, and
// what it counts is what has really arrived in order.
func sink(s *kcp.UDPSession, every int64) {
	var hdr [8]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil {
		log.Printf("sink header: %v", err)
		return
	}
	start := time.Now()
	conv := s.GetConv()
	n := int64(binary.LittleEndian.Uint64(hdr[:]))
	buf := make([]byte, 64*1024)
	var got, mark int64
	for got < n {
		want := int64(len(buf))
		if n-got < want {
			want = n - got
		}
		k, err := s.Read(buf[:want])
		if err != nil {
			log.Printf("sink body: %v after %d of %d bytes", err, got, n)
			return
		}
		got += int64(k)
		if every > 0 && got/every > mark {
			mark = got / every
			fmt.Printf("ARRIVED %d %d %d\n", conv, time.Since(start).Microseconds(), got)
		}
	}
	took := time.Since(start)
	s.Write([]byte{'k'})
	if every > 0 {
		fmt.Printf("SUNK %d %d %d\n", conv, got, took.Microseconds())
	}
}

func serve(addr, target string, echo, isSink bool, every int64) {
	l, err := kcp.ListenWithOptions(addr, nil, 0, 0)
	if err != nil {
		log.Fatalf("listen %s: %v", addr, err)
	}
	fmt.Printf("LISTEN %s\n", l.Addr())
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			log.Fatalf("accept: %v", err)
		}
		tune(s)
		switch {
		case echo:
			go io.Copy(s, s)
		case isSink:
			go sink(s, every)
		default:
			go pipe(s, target)
		}
	}
}

func send(addr string, n int64) {
	s, err := kcp.DialWithOptions(addr, nil, 0, 0)
	if err != nil {
		log.Fatalf("dial %s: %v", addr, err)
	}
	tune(s)
	start := time.Now()
	var hdr [8]byte
	binary.LittleEndian.PutUint64(hdr[:], uint64(n))
	if _, err := s.Write(hdr[:]); err != nil {
		log.Fatalf("write: %v", err)
	}
	buf := make([]byte, 64*1024)
	for i := range buf {
		buf[i] = byte(i * 7)
	}
	for left := n; left > 0; {
		chunk := int64(len(buf))
		if left < chunk {
			chunk = left
		}
		if _, err := s.Write(buf[:chunk]); err != nil {
			log.Fatalf("write: %v", err)
		}
		left -= chunk
	}
	var ack [1]byte
	if _, err := io.ReadFull(s, ack[:]); err != nil {
		log.Fatalf("read answer: %v", err)
	}
	fmt.Printf("SENT %d %.6f %d\n", n, time.Since(start).Seconds(), s.GetConv())
}

// The test's pattern: a splitmix64 stream per seed, taken a byte at a time
// from the low end of each word.
type pattern struct {
	x, word uint64
	left    int
}

const golden = 0x9e3779b97f4a7c15

func newPattern(seed uint64) *pattern { return &pattern{x: seed*golden + 1} }

func (p *pattern) fill(b []byte) {
	for i := range b {
		if p.left == 0 {
			p.x += golden
			z := p.x
			z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9
			z = (z ^ (z >> 27)) * 0x94d049bb133111eb
			p.word = z ^ (z >> 31)
			p.left = 8
		}
		b[i] = byte(p.word)
		p.word >>= 8
		p.left--
	}
}

func exchange(addr string, index, n uint64, limit time.Duration) (string, error) {
	s, err := kcp.DialWithOptions(addr, nil, 0, 0)
	if err != nil {
		return "", fmt.Errorf("dial %s: %v", addr, err)
	}
	tune(s)
	start := time.Now()
	s.SetDeadline(start.Add(limit))
	var hdr [16]byte
	binary.LittleEndian.PutUint64(hdr[:8], index)
	binary.LittleEndian.PutUint64(hdr[8:], n)
	if _, err := s.Write(hdr[:]); err != nil {
		return "", fmt.Errorf("write header: %v", err)
	}
	werr := make(chan error, 1)
	go func() {
		p := newPattern(1000 + index)
		buf := make([]byte, 32768)
		for left := n; left > 0; {
			k := uint64(len(buf))
			if left < k {
				k = left
			}
			p.fill(buf[:k])
			if _, err := s.Write(buf[:k]); err != nil {
				werr <- fmt.Errorf("write at %d: %v", n-left, err)
				return
			}
			left -= k
		}
		werr <- nil
	}()
	h := sha256.New()
	buf := make([]byte, 65536)
	for got := uint64(0); got < n; {
		want := uint64(len(buf))
		if n-got < want {
			want = n - got
		}
		k, err := s.Read(buf[:want])
		if err != nil {
			return "", fmt.Errorf("read at %d: %v", got, err)
		}
		h.Write(buf[:k])
		got += uint64(k)
	}
	var mark [1]byte
	if _, err := io.ReadFull(s, mark[:]); err != nil || mark[0] != 'K' {
		return "", fmt.Errorf("end mark: %v %q", err, mark[:])
	}
	if err := <-werr; err != nil {
		return "", err
	}
	return fmt.Sprintf("%d %s %.3f", s.GetConv(), hex.EncodeToString(h.Sum(nil)), time.Since(start).Seconds()), nil
}

func exchanges(addr string, n uint64, sessions int, first uint64, limit time.Duration) {
	var mu sync.Mutex
	var wg sync.WaitGroup
	failed := false
	for i := 0; i < sessions; i++ {
		wg.Add(1)
		go func(index uint64) {
			defer wg.Done()
			line, err := exchange(addr, index, n, limit)
			mu.Lock()
			defer mu.Unlock()
			if err != nil {
				failed = true
				fmt.Printf("FAILED %d %v\n", index, err)
				return
			}
			fmt.Printf("EXCHANGED %d %s\n", index, line)
		}(first + uint64(i))
	}
	wg.Wait()
	if failed {
		os.Exit(1)
	}
}

func main() {
	listen := flag.String("listen", "", "serve KCP on this UDP address")
	target := flag.String("target", "", "pipe each session to this TCP address")
	echo := flag.Bool("echo", false, "echo each session")
	isSink := flag.Bool("sink", false, "count-prefixed sink that answers one byte")
	every := flag.Int64("timeline", 0, "sink: print the arrival time each time this many more bytes have arrived")
	dial := flag.String("dial", "", "client: KCP server address")
	n := flag.Int64("send", 0, "client: bytes to send")
	exch := flag.Uint64("exchange", 0, "client: bytes to exchange each way per session")
	sessions := flag.Int("sessions", 1, "client: sessions at once, with -exchange")
	first := flag.Uint64("first", 0, "client: index of the first session, with -exchange")
	limit := flag.Int("limit", 120, "client: seconds each session may take, with -exchange")
	flag.Parse()
	log.SetPrefix("kcp_peer: ")

	switch {
	case *listen != "":
		if *target == "" && !*echo && !*isSink {
			log.Fatal("-listen needs -target, -echo or -sink")
		}
		if *every < 0 || (*every > 0 && !*isSink) {
			log.Fatal("-timeline needs -sink and a positive byte count")
		}
		go serve(*listen, *target, *echo, *isSink, *every)
		io.Copy(io.Discard, os.Stdin)
	case *dial != "" && *exch > 0:
		exchanges(*dial, *exch, *sessions, *first, time.Duration(*limit)*time.Second)
	case *dial != "":
		send(*dial, *n)
	default:
		flag.Usage()
		os.Exit(2)
	}
}
